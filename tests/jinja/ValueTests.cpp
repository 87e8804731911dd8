#include <jinja/Value.hpp>
#include <gtest/gtest.h>
