// Behaviour that the golden files cannot show: errors with their lines, the
// limits that stop hostile templates, methods that Python's sandbox refuses,
// and the engine's options.
#include <jinja/Template.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using jinja::Template;
using jinja::TemplateException;

std::string render(const std::string& source, const json& context = json::object(), jinja::Options options = {}) {
  return Template(source, std::move(options)).render(context);
}

TemplateException renderError(const std::string& source, const json& context = json::object(),
                              jinja::Options options = {}) {
  try {
    const std::string out = Template(source, std::move(options)).render(context);
    ADD_FAILURE() << "expected a TemplateException, got output of " << out.size() << " bytes";
  } catch (const TemplateException& e) {
    return e;
  }
  return TemplateException("", 0);
}

TEST(JinjaErrors, RaiseExceptionCarriesTheTemplatesMessageAndLine) {
  const auto e = renderError(
      "{% for m in messages %}\n{% if m.role == 'system' %}\n"
      "{{ raise_exception('System role not supported') }}\n{% endif %}{% endfor %}",
      {{"messages", json::array({{{"role", "system"}}})}});
  EXPECT_EQ(e.message(), "System role not supported");
  // Lines are counted in the source. The newlines after the two opening tags count even though the
  // default whitespace rules drop them from the output.
  EXPECT_EQ(e.line(), 3);
  EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos);
}

TEST(JinjaErrors, SyntaxAndRenderErrorsPointAtTheirLine) {
  struct Case {
    const char* source;
    int line;
  };
  const Case cases[] = {
      {"ok\n{% if true %}\nno end", 2},        // unclosed block, reported where it opened or at the end
      {"a\nb\n{{ 1 + }}", 3},                  // bad expression
      {"a\n\n\n{% frobnicate %}", 4},          // unknown tag
      {"{% set x = {} %}\n{{ x.a.b }}", 2},    // attribute of an undefined value
      {"\n{{ 'a' + 1 }}", 2},                  // type error
      {"\n\n{{ 1 | nosuchfilter }}", 3},       // unknown filter
      {"{{ 'unterminated }}", 1},              // unterminated string
      {"x\n{# never closed", 2},               // unterminated comment
      {"{% for x in none %}{% endfor %}", 1},  // not iterable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto e = renderError(c.source);
    EXPECT_FALSE(e.message().empty());
    // Only the unclosed block starts with "ok". Its error may point at the opening tag or further
    // down, so its line is a lower bound; the other cases must match exactly.
    if (std::string(c.source).rfind("ok", 0) == 0) {
      EXPECT_GE(e.line(), c.line);
    } else {
      EXPECT_EQ(e.line(), c.line);
    }
  }
}

TEST(JinjaErrors, ContextMustBeAnObject) {
  EXPECT_THROW(Template("x").render(json::array()), TemplateException);
  // A null context counts as empty, unlike the array above, and an undefined variable prints as
  // nothing.
  EXPECT_EQ(Template("x{{ y }}").render(json()), "x");
}

// Each hostile template must end with a TemplateException quickly, without
// exhausting the stack or the memory.
TEST(JinjaLimits, HostileTemplatesEndWithAnError) {
  const std::string deepParens = std::string(5000, '(') + "1" + std::string(5000, ')');
  std::string deepBlocks;
  // These blocks are never closed. The expected message is about nesting, so the depth limit has
  // to trigger before the parser reaches the end and complains about a missing endif.
  for (int i = 0; i < 3000; ++i) deepBlocks += "{% if true %}";
  struct Case {
    const char* name;
    std::string source;
    const char* messagePart;
  };
  // Each case names a word from its limit's message, so a template stopped for another reason
  // fails. In "nested loops" each range alone is acceptable, so iterations must be counted across
  // both loops. With the 1 MiB string limit set below, doubling 'x' passes it in round 21 (2^21
  // bytes), and the replace case, which quadruples 'aa', in round 10 (2 * 4^10 bytes).
  const Case cases[] = {
      {"endless macro recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "depth"},
      {"endless recursive loop", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}", "depth"},
      {"mutual macro recursion",
       "{% macro a(n) %}{{ b(n) }}{% endmacro %}{% macro b(n) %}{{ a(n) }}{% endmacro %}{{ a(1) }}", "depth"},
      {"huge range", "{% for i in range(10000000000) %}{% endfor %}", "range"},
      {"nested loops", "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}", "iteration"},
      {"huge string repetition", "{{ 'abc' * 10000000000 }}", "exceeds"},
      {"string doubling",
       "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}", "exceeds"},
      {"replace growth",
       "{% set ns = namespace(s='aa') %}{% for i in range(64) %}{% set ns.s = ns.s.replace('a', 'aaaa') %}{% endfor %}",
       "exceeds"},
      {"list repetition", "{{ ([1, 2] * 100000000) | length }}", "limit"},
      {"integer overflow", "{{ 2 ** 64 }}", "overflow"},
      {"deeply nested expression", "{{ " + deepParens + " }}", "deeply"},
      {"deeply nested blocks", deepBlocks, "deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jinja::Options options;
    // Smaller than the defaults so the cases stay quick under sanitizers.
    options.limits.maxLoopIterations = 100'000;
    options.limits.maxStringBytes = 1u << 20;
    const auto e = renderError(c.source, json::object(), options);
    EXPECT_NE(e.message().find(c.messagePart), std::string::npos) << e.message();
  }
}

TEST(JinjaLimits, DefaultLimitsStopHugeRequestsBeforeAllocating) {
  // These run with the default limits. The first alone would need 30 GB, so the size has to be
  // checked from the operands before the string is built.
  EXPECT_NE(renderError("{{ 'abc' * 10000000000 }}").message().find("exceeds"), std::string::npos);
  EXPECT_NE(renderError("{{ range(2000000000) | length }}").message().find("range"), std::string::npos);
  EXPECT_NE(renderError("{{ [0] * 2000000000 }}").message().find("limit"), std::string::npos);
}

TEST(JinjaLimits, DefaultLimitsAllowRealisticWork) {
  // A long conversation and a recursive schema walk stay well inside them.
  json messages = json::array();
  for (int i = 0; i < 2000; ++i) messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "turn"}});
  // Each message contributes the first letter of its role, so the output length equals the number
  // of messages.
  EXPECT_EQ(render("{% for m in messages %}{{ m.role[0] }}{% endfor %}", {{"messages", messages}}).size(), 2000u);
  // Each level adds one pair of brackets around the next, and w(0) prints nothing, so w(30) nests
  // 31 calls within the depth limit.
  const std::string walk = "{% macro w(n) %}{% if n > 0 %}({{ w(n - 1) }}){% endif %}{% endmacro %}{{ w(30) }}";
  EXPECT_EQ(render(walk), std::string(30, '(') + std::string(30, ')'));
}

TEST(JinjaLimits, OutputSizeIsBounded) {
  jinja::Options options;
  options.limits.maxStringBytes = 1000;
  // Each piece is only 16 bytes, but 100 of them make 1600. The limit of 1000 must therefore apply
  // to the accumulated output, which passes it at the 63rd piece (1008 bytes).
  const auto e = renderError("{% for i in range(100) %}0123456789abcdef{% endfor %}", json::object(), options);
  EXPECT_NE(e.message().find("exceeds"), std::string::npos);
}

// Python's sandbox refuses methods that change lists and dicts; templates
// written for other runners use them, so they work here.
TEST(JinjaMethods, MutatingMethodsWork) {
  // The return values are part of the check: append prints None, pop prints the removed 4,
  // setdefault prints the new 3, and d.pop('a') prints 1. The last two appear as "31".
  EXPECT_EQ(render("{% set l = [1] %}{{ l.append(2) }}{% set _ = l.extend([3, 4]) %}{{ l.pop() }}{{ l }}"
                   "{% set d = {'a': 1} %}{% set _ = d.update({'b': 2}) %}{{ d }}{{ d.setdefault('c', 3) }}{{ "
                   "d.pop('a') }}{{ d }}"),
            "None4[1, 2, 3]{'a': 1, 'b': 2}31{'b': 2, 'c': 3}");
}

TEST(JinjaMethods, AppendingAListToItselfCannotMakeACycle) {
  // Appending stores the list as it was at that moment: [1] becomes [1, [1]], and the second
  // append adds a copy of that. A real cycle would leave printing and tojson without an end.
  EXPECT_EQ(render("{% set l = [1] %}{% set _ = l.append(l) %}{% set _ = l.append(l) %}{{ l }} {{ l | tojson }}"),
            "[1, [1], [1, [1]]] [1, [1], [1, [1]]]");
  // A namespace may be stored in its own attribute, and a lookup through it must still reach the
  // value.
  EXPECT_EQ(render("{% set ns = namespace(a=1) %}{% set ns.self = ns %}{{ ns.self.a }}"), "1");
}

TEST(JinjaMethods, RenderingNeverChangesTheCallersValues) {
  jinja::ValueDict dict;
  dict.set(jinja::Value("items"), jinja::Value(jinja::ValueList{jinja::Value(1)}));
  const jinja::Value context(std::move(dict));
  const Template tpl("{% set _ = items.append(2) %}{{ items }}");
  EXPECT_EQ(tpl.render(context), "[1, 2]");
  // If the first render had changed the caller's list, this one would print [1, 2, 2].
  EXPECT_EQ(tpl.render(context), "[1, 2]");
  EXPECT_EQ(context.asDict().find(jinja::Value("items"))->asList().size(), 1u);
}

TEST(JinjaStatements, GenerationBlocksRenderTheirBody) {
  EXPECT_EQ(render("{% for m in ['a', 'b'] %}{% generation %}{{ m }}{% endgeneration %}{% endfor %}"), "ab");
}

TEST(JinjaOptions, WhitespaceRulesCanBeTurnedOff) {
  jinja::Options plain;
  plain.trimBlocks = false;
  plain.lstripBlocks = false;
  plain.keepTrailingNewline = true;
  // With the rules off, the indentation before each tag and the newline after it stay in the
  // output. With the defaults below, both disappear and the tag lines leave no trace.
  EXPECT_EQ(render("a\n  {% if true %}\nb\n  {% endif %}\n", json::object(), plain), "a\n  \nb\n  \n");
  EXPECT_EQ(render("a\n  {% if true %}\nb\n  {% endif %}\n"), "a\nb\n");
}

TEST(JinjaOptions, StrftimeNowUsesTheSystemClockByDefault) {
  const std::string year = render("{{ strftime_now('%Y') }}");
  ASSERT_EQ(year.size(), 4u);
  // The year comes from the real clock, so only a lower bound can be checked.
  EXPECT_GE(std::stoi(year), 2024);
}

TEST(JinjaReuse, OneTemplateRendersManyContextsIndependently) {
  const Template tpl(
      "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}{% endfor %}{{ ns.n }}");
  // The counter lives in a namespace made during rendering. If it survived in the template, the
  // second render would give 4 instead of 1.
  EXPECT_EQ(tpl.render(json{{"messages", {1, 2, 3}}}), "3");
  EXPECT_EQ(tpl.render(json{{"messages", {1}}}), "1");
}

TEST(JinjaReuse, ConcurrentRendersOfOneTemplateAgree) {
  const Template tpl("{% for m in messages %}{{ loop.index }}:{{ m | upper }}{{ loop.cycle(',', ';') }}{% endfor %}");
  const json context = {{"messages", {"a", "b", "c"}}};
  // Sized before the threads start and never resized, so each thread writes only to its own
  // element and needs no lock. The template and context are shared by all the threads.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      // Only the last of the 200 results is kept; the repetition gives the renders time to
      // overlap.
      for (int i = 0; i < 200; ++i) results[t] = tpl.render(context);
    });
  // All threads must finish before the results are read.
  for (auto& th : threads) th.join();
  // loop.cycle restarts after its second value, so the third item gets a comma again.
  for (const auto& r : results) EXPECT_EQ(r, "1:A,2:B;3:C,");
}

}  // namespace
