#include <Orvane/Views/agent/AgentViewsModel.hpp>

#include "moc_AgentViewsModel.cpp"
