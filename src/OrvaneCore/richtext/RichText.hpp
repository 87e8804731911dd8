// Cuts a reply's text into the pieces the reply views draw: Markdown (with
// inline math rewritten as "orvane-math:" image links), display formulas that
// stand alone on their lines, and, when asked for, Mermaid, chart and
// artifact fences. Pure functions; a text that stops inside a fence or a
// formula gives sensible pieces, because replies are segmented while they
// stream.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvaneCore/richtext/ArtifactKind.hpp"
#include "OrvaneCore/richtext/ChartSpec.hpp"

namespace OrvaneCore {

struct RichTextSegment {
  // In this order (the order is also the index fed to the hash).
  enum class Kind { markdown, math, mermaid, artifact, chart };

  Kind kind = Kind::markdown;
  // The Markdown text, the LaTeX of a formula, the Mermaid source, or the
  // inner lines of an artifact or chart fence (what their Copy buttons copy).
  std::string text;
  // The whole fenced block of an artifact or chart, fence lines included.
  std::string code;
  ArtifactKind artifactKind = ArtifactKind::html;
  std::optional<ChartSpec> chart;

  static RichTextSegment markdown(std::string text) { return {Kind::markdown, std::move(text), {}, {}, {}}; }
  static RichTextSegment math(std::string latex) { return {Kind::math, std::move(latex), {}, {}, {}}; }
  static RichTextSegment mermaid(std::string source) { return {Kind::mermaid, std::move(source), {}, {}, {}}; }
  static RichTextSegment artifact(ArtifactKind kind, std::string source, std::string code) {
    return {Kind::artifact, std::move(source), std::move(code), kind, {}};
  }
  static RichTextSegment chartBlock(ChartSpec chart, std::string source, std::string code) {
    return {Kind::chart, std::move(source), std::move(code), ArtifactKind::html, std::move(chart)};
  }

  // Equal when the kinds and every payload of that kind are equal.
  bool operator==(const RichTextSegment& other) const;
};

namespace RichText {

inline constexpr std::string_view mathScheme = "orvane-math";
inline constexpr std::array<std::string_view, 3> chartLanguages{"vega-lite", "vegalite", "vega"};

// The segments of `text`. With `richBlocks` false every fenced block stays
// Markdown and only markdown and math segments come back. No markdown
// segment is empty and no two are adjacent.
std::vector<RichTextSegment> segments(std::string_view text, bool richBlocks);
// Markdown without fenced blocks into markdown and math segments.
std::vector<RichTextSegment> splitMath(std::string_view text);

// "orvane-math:" + "d" or "i" + "/" + the LaTeX in URL-safe Base64 without
// padding.
std::string mathURL(std::string_view latex, bool display);
struct MathAddress {
  std::string latex;
  bool display = false;
  bool operator==(const MathAddress&) const = default;
};
// Nothing for another scheme, a missing "d/" or "i/", or a payload that is
// not Base64 of UTF-8.
std::optional<MathAddress> parseMathURL(std::string_view address);

// An opening fence line: its marker ("`" or "~"), the run's length and the
// language (the first word of the info string, lower-cased, maybe empty).
struct Fence {
  char marker = '`';
  std::size_t length = 0;
  std::string language;
  bool operator==(const Fence&) const = default;
};
std::optional<Fence> openingFence(std::string_view line);
bool isClosingFence(std::string_view line, char marker, std::size_t length);

}  // namespace RichText

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::RichTextSegment> {
  std::size_t operator()(const OrvaneCore::RichTextSegment& segment) const;
};
