/*
 * Splits a shell line into simple commands, each with its words, redirections, subshell text and
 * here-document bodies, without expanding anything. Parser moves one index over the characters:
 * step picks the branch, finishWord files the open word as an argument, a redirection target or a
 * here-document delimiter, and endCommand moves what has been gathered into the result. The text
 * of command substitutions is collected on the word that holds them and is not parsed here. Bad
 * syntax is thrown as ShellParseError.
 */
#include <AgentKit/shell/ShellCommand.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace AgentKit {

namespace {

namespace TU = OrvaneCore::TextUnits;

// "${…}" and "$((…))" are read again for their own substitutions; past this
// depth the inner text is kept whole as one substitution, so that the
// recursion stays bounded and the checks still see something to examine.
constexpr int maxNesting = 8;

// Declared ahead because Parser calls it and it creates a Parser in turn.
std::vector<std::string> nested(std::string_view inner, int depth);

bool isNumeric(std::string_view c) { return TU::isNumeric(TU::firstCodePoint(c)); }
bool isLetter(std::string_view c) { return TU::isLetter(TU::firstCodePoint(c)); }

// A here-document whose delimiter has been read but whose body only starts after the next line
// break.
struct PendingHeredoc {
  std::string delimiter;
  bool stripTabs = false;
};

// Serves for one run: the index is never set back, and run moves the result out.
class Parser {
 public:
  Parser(std::string_view line, int depth) : chars_(TU::characters(line)), depth_(depth) {}

  std::vector<ShellCommand> run() {
    while (i_ < chars_.size()) step();
    // The last word has to be filed before the two checks, since it may be the target or the
    // delimiter they ask for: "a > f" passes, "a >" throws, and "cat <<E" without a second line
    // throws as an unterminated here-document.
    finishWord();
    if (!pendingHeredocs_.empty()) throw ShellParseError("Unterminated here-document.");
    if (pendingOp_) throw ShellParseError("Redirect without a target.");
    endCommand(false);
    return std::move(result_);
  }

 private:
  // Past the end this gives an empty view, which equals none of the characters compared, so
  // looking ahead needs no check of its own.
  std::string_view at(std::size_t k) const { return k < chars_.size() ? chars_[k] : std::string_view{}; }
  std::string_view next() const { return at(i_ + 1); }

  void step() {
    const auto c = chars_[i_];
    if (c == " " || c == "\t") {
      finishWord();
      ++i_;
    } else if (c == "\n") {
      finishWord();
      ++i_;
      std::vector<std::string> bodies;
      // Several here-documents on one line have their bodies one after the other, in the order of
      // their operators.
      for (const auto& h : pendingHeredocs_) bodies.push_back(readHeredoc(h));
      pendingHeredocs_.clear();
      // In "cat <<E;" the semicolon has already ended the command when the line break comes, so
      // the bodies go to the last recorded command instead of the empty current one.
      auto& target = (words_.empty() && !subshell_ && redirects_.empty() && !result_.empty()) ? result_.back().heredocs
                                                                                              : heredocs_;
      target.insert(target.end(), bodies.begin(), bodies.end());
      endCommand(false);
    } else if (c == "#" && !wordOpen_) {
      while (i_ < chars_.size() && chars_[i_] != "\n") ++i_;
    } else if (c == ";") {
      finishWord();
      ++i_;
      if (at(i_) == ";") ++i_;
      endCommand(false);
    } else if (c == "|") {
      finishWord();
      if (next() == "|") {
        i_ += 2;
        endCommand(false);
      } else {
        // "|&" also sends the error output down the pipe; for the split it is a plain pipe.
        i_ += next() == "&" ? 2 : 1;
        endCommand(true);
      }
    } else if (c == "&") {
      if (next() == "&") {
        finishWord();
        i_ += 2;
        endCommand(false);
      } else if (next() == ">") {
        finishWord();
        readAmpersandRedirect();
      } else {
        finishWord();
        ++i_;
        endCommand(false);
      }
    } else if (c == "(" && !wordOpen_ && words_.empty() && !pendingOp_) {
      // The inner text is kept as it stands, not parsed. Redirections that follow belong to the
      // same command, so "(a) > f" gives one command with a subshell and a redirection.
      ++i_;
      subshell_ = readMatching("(", ")");
    } else if ((c == "<" || c == ">") && next() == "(") {
      // A process substitution is part of a word, so it has to be recognised before the branch for
      // plain redirections.
      i_ += 2;
      auto text = readMatching("(", ")");
      wordOpen_ = true;
      word_.text += std::string(c) + "(" + text + ")";
      word_.hasExpansion = true;
      word_.substitutions.push_back(std::move(text));
    } else if (c == "<" || c == ">") {
      readRedirect();
    } else {
      readPiece();
    }
  }

  // Without an open word nothing happens, so it can be called at each separator. The flag, not the
  // text, decides this, and so the empty argument '' is kept as a word.
  void finishWord() {
    if (!wordOpen_) return;
    if (pendingOp_) {
      // "<<" and "<<-" are followed by a delimiter, while the word after "<<<" is the input itself
      // and is stored as a normal target.
      if (pendingOp_->starts_with("<<") && *pendingOp_ != "<<<") {
        pendingHeredocs_.push_back({word_.text, *pendingOp_ == "<<-"});
      } else {
        redirects_.push_back({*pendingOp_, std::move(word_)});
      }
      pendingOp_.reset();
    } else {
      words_.push_back(std::move(word_));
    }
    // The word may have been moved from, so it is replaced by a fresh one to clear its text and
    // flags.
    word_ = ShellWord{};
    wordOpen_ = false;
  }

  void endCommand(bool pipesToNext) {
    finishWord();
    // Separators in a row, such as a semicolon and then a line break, leave nothing gathered and
    // add no empty command.
    if (!words_.empty() || subshell_ || !redirects_.empty()) {
      result_.push_back(ShellCommand{std::move(words_), std::move(redirects_), std::move(subshell_),
                                     std::move(heredocs_), pipesToNext});
    }
    words_.clear();
    redirects_.clear();
    subshell_.reset();
    heredocs_.clear();
  }

  // An empty quoted piece counts as a start already made: in ''~ the tilde is plain text.
  bool atWordStart() const { return word_.text.empty() && !word_.quoted; }

  // Reads one piece and leaves the word open, so that neighbours join: a"b"'c' becomes the single
  // word abc. The quoted flag then holds for the whole word, even if only a part was in quotes.
  void readPiece() {
    const auto c = chars_[i_];
    if (c == "'") {
      word_.quoted = true;
      wordOpen_ = true;
      ++i_;
      while (i_ < chars_.size() && chars_[i_] != "'") word_.text += chars_[i_++];
      if (i_ >= chars_.size()) throw ShellParseError("Unterminated single quote.");
      ++i_;
    } else if (c == "\"") {
      word_.quoted = true;
      wordOpen_ = true;
      ++i_;
      for (;;) {
        if (i_ >= chars_.size()) throw ShellParseError("Unterminated double quote.");
        const auto d = chars_[i_];
        if (d == "\"") {
          ++i_;
          break;
        }
        if (d == "\\" && i_ + 1 < chars_.size()) {
          const auto e = chars_[i_ + 1];
          // Inside double quotes a backslash escapes only these four; before a line break both
          // characters vanish, and before anything else the backslash stays in the text.
          if (e == "$" || e == "`" || e == "\"" || e == "\\")
            word_.text += e;
          else if (e != "\n")
            word_.text += std::string("\\") + std::string(e);
          i_ += 2;
        } else if (d == "$" || d == "`") {
          readExpansion();
        } else {
          word_.text += d;
          ++i_;
        }
      }
    } else if (c == "\\") {
      if (i_ + 1 >= chars_.size()) {
        wordOpen_ = true;
        ++i_;
      } else if (next() == "\n") {
        // A continued line: both characters are dropped and the word is neither opened nor ended,
        // so "ab" split this way stays one word.
        i_ += 2;
      } else {
        wordOpen_ = true;
        // The escaped character goes straight into the text, so "\*" does not set the glob flag
        // and "\$" starts no expansion.
        word_.text += next();
        i_ += 2;
      }
    } else if (c == "$" || c == "`") {
      wordOpen_ = true;
      readExpansion();
    } else if (c == "=" && atWordStart() && next() == "(") {
      wordOpen_ = true;
      i_ += 2;
      auto text = readMatching("(", ")");
      word_.text += "=(" + text + ")";
      word_.hasExpansion = true;
      word_.substitutions.push_back(std::move(text));
    } else if (c == "=" && atWordStart() && (isLetter(next()) || next() == "_")) {
      // In zsh "=ls" stands for the path of the program ls, so the word counts as an expansion. In
      // "a=b" the sign is not at the start and is plain text.
      wordOpen_ = true;
      word_.text += "=";
      word_.hasExpansion = true;
      ++i_;
    } else {
      if (c == "(") {
        // Both flags make the word dynamic, so a name such as "f()" is never taken for a known
        // program.
        word_.hasExpansion = true;
        word_.hasGlob = true;
      } else if (c == "*" || c == "?" || c == "[") {
        word_.hasGlob = true;
      } else if (c == "~" && atWordStart()) {
        word_.tilde = true;
      }
      wordOpen_ = true;
      word_.text += c;
      ++i_;
    }
  }

  // Expects the index on the dollar sign or backtick and leaves it after the expansion. The source
  // form stays in the word's text, except for $'…', which is decoded. Opening the word is left to
  // the caller.
  void readExpansion() {
    if (chars_[i_] == "`") {
      ++i_;
      std::string text;
      while (i_ < chars_.size() && chars_[i_] != "`") {
        // Dropping the backslash turns inner escaped backticks into plain ones, so the stored text
        // is the command as the inner shell would read it.
        if (chars_[i_] == "\\" && i_ + 1 < chars_.size()) ++i_;
        text += chars_[i_++];
      }
      if (i_ >= chars_.size()) throw ShellParseError("Unterminated backtick.");
      ++i_;
      word_.text += "`" + text + "`";
      word_.hasExpansion = true;
      word_.substitutions.push_back(std::move(text));
      return;
    }
    const auto n = next();
    if (n == "(" && at(i_ + 2) == "(") {
      i_ += 3;
      auto inner = readMatching("(", ")");
      if (at(i_) == ")") ++i_;
      word_.text += "$((" + inner + "))";
      word_.hasExpansion = true;
      // The inside is an expression, not a command, so only the substitutions within it are passed
      // on: "$((1+$(id)))" adds "id".
      for (auto& s : nested(inner, depth_ + 1)) word_.substitutions.push_back(std::move(s));
    } else if (n == "(") {
      i_ += 2;
      auto inner = readMatching("(", ")");
      word_.text += "$(" + inner + ")";
      word_.hasExpansion = true;
      word_.substitutions.push_back(std::move(inner));
    } else if (n == "{") {
      i_ += 2;
      auto inner = readMatching("{", "}");
      word_.text += "${" + inner + "}";
      word_.hasExpansion = true;
      for (auto& s : nested(inner, depth_ + 1)) word_.substitutions.push_back(std::move(s));
    } else if (n == "'") {
      word_.quoted = true;
      i_ += 2;
      std::vector<std::string_view> raw;
      while (i_ < chars_.size() && chars_[i_] != "'") {
        // The backslash and the character after it are taken together, so an escaped quote does
        // not end the string. Decoding waits for the loop below.
        if (chars_[i_] == "\\" && i_ + 1 < chars_.size()) raw.push_back(chars_[i_++]);
        raw.push_back(chars_[i_++]);
      }
      if (i_ >= chars_.size()) throw ShellParseError("Unterminated $'\u2026'.");
      ++i_;
      for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == "\\" && k + 1 < raw.size()) {
          const auto e = raw[k + 1];
          if (e == "n")
            word_.text += "\n";
          else if (e == "t")
            word_.text += "\t";
          else if (e == "\\")
            word_.text += "\\";
          else if (e == "'")
            word_.text += "'";
          else
            word_.text += std::string("\\") + std::string(e);
          ++k;
        } else {
          word_.text += raw[k];
        }
      }
    } else if (!n.empty() && (isLetter(n) || n == "_")) {
      word_.text += "$";
      ++i_;
      while (i_ < chars_.size() && (isLetter(chars_[i_]) || isNumeric(chars_[i_]) || chars_[i_] == "_"))
        word_.text += chars_[i_++];
      word_.hasExpansion = true;
    } else if (!n.empty() &&
               (isNumeric(n) || n == "@" || n == "*" || n == "#" || n == "?" || n == "$" || n == "!" || n == "-")) {
      // These parameters are one character long, so "$10" is "$1" followed by a plain 0.
      word_.text += "$" + std::string(n);
      i_ += 2;
      word_.hasExpansion = true;
    } else {
      word_.text += "$";
      ++i_;
    }
  }

  void readRedirect() {
    // Digits that touch the operator are a descriptor number, not an argument: "2>f" drops the 2,
    // while in "echo 2 >f" the blank has already filed it as a word. If an operator is still
    // waiting, the digits are its target and stay.
    if (wordOpen_ && !word_.quoted && !word_.text.empty() && !pendingOp_) {
      bool digits = true;
      for (auto c : TU::characters(word_.text)) digits = digits && isNumeric(c);
      if (digits) {
        word_ = ShellWord{};
        wordOpen_ = false;
      }
    }
    finishWord();
    std::string op(chars_[i_++]);
    while (i_ < chars_.size() && op.size() < 3) {
      const auto c = chars_[i_];
      if (c == "<" || c == ">" || c == "|" || (c == "-" && op == "<<")) {
        op += c;
        ++i_;
      } else {
        break;
      }
    }
    if (op[0] == '>' && at(i_) == "!") {
      op += "!";
      ++i_;
    }
    if (at(i_) == "&") {
      ++i_;
      if (at(i_) == "-") {
        ++i_;
        return;  // closes a descriptor
      }
      // Digits name a descriptor only when they end the word: "2>&1" leaves nothing to record, but
      // ">&2log" writes to a file named "2log".
      if (!at(i_).empty() && isNumeric(at(i_))) {
        std::size_t j = i_;
        while (j < chars_.size() && isNumeric(chars_[j])) ++j;
        const auto after = at(j);
        if (j >= chars_.size() || after == " " || after == "\t" || after == "\n" || after == ";" || after == "&" ||
            after == "|" || after == "<" || after == ">" || after == "(" || after == ")") {
          i_ = j;
          return;  // descriptor duplication such as 2>&1
        }
      }
      op += "&";
      if (op[0] == '>' && (at(i_) == "!" || at(i_) == "|")) op += chars_[i_++];
    }
    // The next word to be finished becomes the target.
    pendingOp_ = op;
  }

  void readAmpersandRedirect() {
    i_ += 2;
    std::string op = "&>";
    if (at(i_) == ">") {
      op += ">";
      ++i_;
    }
    if (at(i_) == "|" || at(i_) == "!") op += chars_[i_++];
    pendingOp_ = op;
  }

  // With "<<-" leading tabs are ignored only when looking for the delimiter; the stored lines keep
  // them. A body that reaches the end of the text without its delimiter is accepted.
  std::string readHeredoc(const PendingHeredoc& h) {
    std::vector<std::string> lines;
    while (i_ < chars_.size()) {
      std::string line;
      while (i_ < chars_.size() && chars_[i_] != "\n") line += chars_[i_++];
      if (i_ < chars_.size()) ++i_;
      std::string_view compared = line;
      if (h.stripTabs)
        while (compared.starts_with('\t')) compared.remove_prefix(1);
      if (compared == h.delimiter) break;
      lines.push_back(std::move(line));
    }
    std::string body;
    for (std::size_t k = 0; k < lines.size(); ++k) body += (k ? "\n" : "") + lines[k];
    return body;
  }

  // Expects the opening sign to be consumed already and returns the text up to its partner, with
  // the index after it: "a $(b) c)" gives "a $(b) c". Escapes and quoted parts are copied whole,
  // so that a bracket inside them does not change the depth.
  std::string readMatching(std::string_view open, std::string_view close) {
    int depth = 1;
    std::string text;
    for (;;) {
      if (i_ >= chars_.size())
        throw ShellParseError("Unterminated " + std::string(open) + "\u2026" + std::string(close) + ".");
      const auto c = chars_[i_];
      if (c == "\\") {
        text += c;
        ++i_;
        if (i_ < chars_.size()) text += chars_[i_++];
      } else if (c == "'") {
        text += c;
        ++i_;
        while (i_ < chars_.size() && chars_[i_] != "'") text += chars_[i_++];
        // A quote that is never closed runs to the end of the text, and the check at the top of
        // the loop then throws.
        if (i_ < chars_.size()) text += chars_[i_++];
      } else if (c == "\"") {
        text += c;
        ++i_;
        while (i_ < chars_.size() && chars_[i_] != "\"") {
          if (chars_[i_] == "\\" && i_ + 1 < chars_.size()) text += chars_[i_++];
          text += chars_[i_++];
        }
        if (i_ < chars_.size()) text += chars_[i_++];
      } else if (c == open) {
        ++depth;
        text += c;
        ++i_;
      } else if (c == close) {
        ++i_;
        if (--depth == 0) return text;
        text += c;
      } else {
        text += c;
        ++i_;
      }
    }
  }

  // Views into the text given to the constructor, which has to live until run returns.
  std::vector<std::string_view> chars_;
  int depth_;
  std::size_t i_ = 0;
  ShellWord word_;
  bool wordOpen_ = false;
  std::optional<std::string> pendingOp_;
  std::vector<PendingHeredoc> pendingHeredocs_;
  std::vector<ShellWord> words_;
  std::vector<ShellRedirect> redirects_;
  std::optional<std::string> subshell_;
  std::vector<std::string> heredocs_;
  std::vector<ShellCommand> result_;
};

// Reads the inside of an expansion as arguments and collects their substitutions. A parser at
// depth 8 asks for depth 9 and gets the text back whole.
std::vector<std::string> nested(std::string_view inner, int depth) {
  if (depth > maxNesting) return {std::string(inner)};
  std::vector<ShellCommand> commands;
  try {
    // The leading "x" takes the place of the program name, so a bracket at the start, as in
    // "(1+2)*3", is read as part of a word and not as a subshell. The joined string lives until
    // the end of this statement, long enough for the views into it.
    commands = Parser("x " + std::string(inner), depth).run();
  } catch (const ShellParseError&) {
    // No substitutions are listed for unreadable text, but readExpansion still marks the word as
    // an expansion.
    return {};
  }
  std::vector<std::string> out;
  for (const auto& command : commands) {
    for (const auto& w : command.words) out.insert(out.end(), w.substitutions.begin(), w.substitutions.end());
    // A comparison in an expression looks like a redirection here: in "a>$(id)" the substitution
    // sits on the target.
    for (const auto& r : command.redirects)
      out.insert(out.end(), r.target.substitutions.begin(), r.target.substitutions.end());
  }
  return out;
}

}  // namespace

std::vector<ShellCommand> ShellCommand::parse(std::string_view line) { return Parser(line, 0).run(); }

std::vector<std::string> ShellCommand::nestedSubstitutions(std::string_view inner) { return nested(inner, 0); }

}  // namespace AgentKit
