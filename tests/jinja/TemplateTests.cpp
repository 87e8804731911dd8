#include <jinja/Template.hpp>
#include <gtest/gtest.h>
TEST(Jinja, Smoke) { EXPECT_EQ(jinja::Template("{{ 1 + 2 }}").render(nlohmann::ordered_json::object()), "3"); }
