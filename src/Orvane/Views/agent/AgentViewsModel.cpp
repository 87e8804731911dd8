#include <Orvane/Views/agent/AgentViewsModel.hpp>
