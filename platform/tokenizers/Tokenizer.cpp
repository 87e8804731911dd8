/*
 * Loads a tokenizer from its JSON files and turns text into ids, ids into text and chat messages
 * into ids. fromFolder reads the files and fromJson builds one Impl from them, which the other
 * methods only read. encode cuts out added tokens before and after normalizing, sends the
 * remaining text through the pre-tokenizer and the model, and can wrap the ids in special tokens.
 * decode looks up the text of each id and joins the pieces; applyChatTemplate renders a template
 * and encodes the result.
 */
#include <tokenizers/Tokenizer.hpp>

#include <jsontext/Parse.hpp>

#include <tokenizers/Decoder.hpp>
#include <tokenizers/Json.hpp>
#include <tokenizers/Model.hpp>
#include <tokenizers/Normalizer.hpp>
#include <tokenizers/PostProcessor.hpp>
#include <tokenizers/PreTokenizer.hpp>
#include <tokenizers/Unicode.hpp>

#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace tokenizers {

using json::Json;

// The loaded parts and settings behind a Tokenizer. The normalizer, pre-tokenizer, post-processor
// and decoder may be null, and encoding or decoding then goes without that step; `model` is used
// without a null test and must be set.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> preTokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> postProcessor;
  std::unique_ptr<Decoder> decoder;
  AddedVocabulary added;

  std::optional<std::string> bos, eos, unk, pad;
  // These have three states: true and false overrule the post-processor, while unset leaves its
  // choice alone.
  std::optional<bool> addBos, addEos;
  bool cleanUpSpaces = false;
  std::vector<std::pair<std::string, std::string>> templates;  // name, source

  // Added tokens come before the model's vocabulary, the same precedence decode and idToToken use
  // for ids.
  std::optional<int> idOf(const std::optional<std::string>& token) const {
    if (!token) return std::nullopt;
    if (auto id = added.idOf(*token)) return id;
    return model->tokenToId(*token);
  }

  void encodePlain(const std::string& text, bool atStart, std::vector<int>& ids) const {
    // Without this return, a pre-tokenizer that puts a space or marker in front could make a token
    // out of nothing.
    if (text.empty()) return;
    std::vector<std::string> pieces{text};
    if (preTokenizer) preTokenizer->preTokenize(pieces, atStart);
    for (const auto& p : pieces) model->tokenize(p, ids);
  }
};

namespace {

std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, with no translation of line endings.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError(TokenizerError::Kind::Io, "cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw TokenizerError(TokenizerError::Kind::Io, "cannot read " + path.string());
  return ss.str();
}

// Turns the JSON library's exceptions into a Format error that names the source, so a caller can
// tell which file was malformed.
Json parseJson(const std::string& text, const std::string& what) {
  try {
    return jsontext::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw TokenizerError(TokenizerError::Kind::Format, what + " is not valid JSON: " + e.what());
  }
}

// A special token in tokenizer_config.json: a string or {"content": ...}.
std::optional<std::string> tokenText(const Json& config, const char* key) {
  // A missing key and a null both mean that there is no such token; a value of another shape
  // throws rather than being dropped.
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
    return (*it)["content"].get<std::string>();
  throw TokenizerError(TokenizerError::Kind::Format, std::string("'") + key + "' must be a string or a token object");
}

// Missing and null give nullopt, which the caller can tell from an explicit false.
std::optional<bool> optionalBool(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean())
    throw TokenizerError(TokenizerError::Kind::Format, std::string("'") + key + "' must be a boolean");
  return it->get<bool>();
}

AddedToken addedTokenFrom(const Json& j, int id) {
  AddedToken t;
  t.id = id;
  t.content = json::str(j, "content");
  t.special = json::boolean(j, "special", false);
  t.singleWord = json::boolean(j, "single_word", false);
  t.lstrip = json::boolean(j, "lstrip", false);
  t.rstrip = json::boolean(j, "rstrip", false);
  // The default depends on `special`, so that field has to be read first: a special token is not
  // normalized unless the JSON says so, and other tokens are.
  t.normalized = json::boolean(j, "normalized", !t.special);
  return t;
}

// A lone string is stored as "default", the name chatTemplate falls back to. A list keeps its
// order and names, and null gives an empty result.
std::vector<std::pair<std::string, std::string>> templatesFrom(const Json& value, const std::string& where) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.is_string()) {
    out.emplace_back("default", value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (!item.is_object() || !item.contains("name") || !item.contains("template") || !item["name"].is_string() ||
          !item["template"].is_string())
        throw TokenizerError(TokenizerError::Kind::Format,
                             where + ": named chat templates must have string \"name\" and \"template\"");
      out.emplace_back(item["name"].get<std::string>(), item["template"].get<std::string>());
    }
  } else if (!value.is_null()) {
    throw TokenizerError(TokenizerError::Kind::Format, where + ": chat_template must be a string or a list");
  }
  return out;
}

}  // namespace

// The order of the steps matters. The model comes first because the unknown token and the ids of
// special tokens are looked up in it, and the added tokens are collected before the config's
// special tokens are checked against them.
Tokenizer Tokenizer::fromJson(const Json& tj, const Json& config, LoadOptions options) {
  if (!tj.is_object()) throw TokenizerError(TokenizerError::Kind::Format, "tokenizer.json must hold an object");
  if (!config.is_object())
    throw TokenizerError(TokenizerError::Kind::Format, "tokenizer_config.json must hold an object");
  auto impl = std::make_shared<Impl>();
  // A named null lets `field` return a reference for a missing key too; both sides of its
  // conditional are const lvalues, so no JSON is copied and nothing dangles.
  const Json null;
  auto field = [&](const char* key) -> const Json& { return tj.contains(key) ? tj[key] : null; };
  impl->model = Model::fromJson(json::required(tj, "model"));
  impl->normalizer = Normalizer::fromJson(field("normalizer"), options.strict);
  impl->preTokenizer = PreTokenizer::fromJson(field("pre_tokenizer"), options.strict);
  impl->postProcessor = PostProcessor::fromJson(field("post_processor"), options.strict);
  impl->decoder = Decoder::fromJson(field("decoder"), options.strict);

  if (const Json& list = field("added_tokens"); !list.is_null()) {
    if (!list.is_array()) throw TokenizerError(TokenizerError::Kind::Format, "'added_tokens' must be a list");
    for (const auto& t : list) {
      // A missing id becomes -1 and fails the same range test as a negative one. The upper bound
      // keeps the cast to int exact.
      const auto id = json::integer(t, "id", -1);
      if (id < 0 || id > INT32_MAX)
        throw TokenizerError(TokenizerError::Kind::Format, "added tokens need a non-negative \"id\"");
      impl->added.add(addedTokenFrom(t, static_cast<int>(id)));
    }
  }
  // Tokens the config declares that tokenizer.json left out.
  if (auto it = config.find("added_tokens_decoder"); it != config.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      int id = 0;
      try {
        id = std::stoi(e.key());
      } catch (const std::exception&) {
        throw TokenizerError(TokenizerError::Kind::Format, "added_tokens_decoder key '" + e.key() + "' is not an id");
      }
      // An id that tokenizer.json already defined keeps that definition, whatever the config says
      // about it.
      if (!impl->added.byId(id)) impl->added.add(addedTokenFrom(e.value(), id));
    }
  }

  impl->bos = tokenText(config, "bos_token");
  impl->eos = tokenText(config, "eos_token");
  impl->unk = tokenText(config, "unk_token");
  impl->pad = tokenText(config, "pad_token");
  // The config's unknown token wins, and the model's own is used only when the config names none.
  if (!impl->unk) impl->unk = impl->model->unknownToken();
  impl->addBos = optionalBool(config, "add_bos_token");
  impl->addEos = optionalBool(config, "add_eos_token");
  impl->cleanUpSpaces = optionalBool(config, "clean_up_tokenization_spaces").value_or(false);

  // Special tokens named in the config are special even when tokenizer.json
  // does not say so, and are matched whole in text.
  std::vector<std::string> specials;
  for (const auto& t : {impl->bos, impl->eos, impl->unk, impl->pad})
    if (t) specials.push_back(*t);
  for (const char* key : {"cls_token", "sep_token", "mask_token"})
    if (auto t = tokenText(config, key)) specials.push_back(*t);
  if (auto it = config.find("additional_special_tokens"); it != config.end() && it->is_array())
    for (const auto& t : *it) {
      if (t.is_string())
        specials.push_back(t.get<std::string>());
      else if (t.is_object() && t.contains("content") && t["content"].is_string())
        specials.push_back(t["content"]);
    }
  for (const auto& s : specials) {
    // A known token that is not yet special is added again under the same id, as a changed copy
    // that keeps its other flags.
    if (auto id = impl->added.idOf(s)) {
      AddedToken t = *impl->added.byId(*id);
      if (!t.special) {
        t.special = true;
        impl->added.add(t);
      }
    } else if (auto mid = impl->model->tokenToId(s)) {
      impl->added.add(AddedToken{*mid, s, true, false, false, false, false});
    }
  }
  // Comes after the last add, so that the tokens taken from the config are covered as well.
  impl->added.build(impl->normalizer.get());

  if (auto it = config.find("chat_template"); it != config.end())
    impl->templates = templatesFrom(*it, "tokenizer_config.json");
  return Tokenizer(std::move(impl));
}

// Only tokenizer.json is required; without tokenizer_config.json an empty object stands in. The
// file tests take an error code, so a path that cannot be examined counts as absent instead of
// throwing.
Tokenizer Tokenizer::fromFolder(const std::filesystem::path& folder, LoadOptions options) {
  const auto tokenizerPath = folder / "tokenizer.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(tokenizerPath, ec))
    throw TokenizerError(TokenizerError::Kind::Io, "no tokenizer.json in " + folder.string());
  const Json tj = parseJson(readFile(tokenizerPath), tokenizerPath.string());
  Json config = Json::object();
  const auto configPath = folder / "tokenizer_config.json";
  if (std::filesystem::is_regular_file(configPath, ec)) config = parseJson(readFile(configPath), configPath.string());

  // A separate template file takes the place of the config's template.
  const auto jinjaPath = folder / "chat_template.jinja";
  const auto templateJsonPath = folder / "chat_template.json";
  // The .jinja file wins over the .json one, which is not read when both exist. Storing the text
  // in the config lets fromJson treat it like an inline template.
  if (std::filesystem::is_regular_file(jinjaPath, ec)) {
    config["chat_template"] = readFile(jinjaPath);
  } else if (std::filesystem::is_regular_file(templateJsonPath, ec)) {
    const Json t = parseJson(readFile(templateJsonPath), templateJsonPath.string());
    if (!t.is_object() || !t.contains("chat_template"))
      throw TokenizerError(TokenizerError::Kind::Format, templateJsonPath.string() + " has no \"chat_template\"");
    config["chat_template"] = t["chat_template"];
  }
  return fromJson(tj, config, options);
}

std::vector<int> Tokenizer::encode(std::string_view input, bool addSpecialTokens) const {
  const Impl& m = *impl_;
  // Invalid bytes are dealt with before anything else, since the later steps read the text as
  // UTF-8.
  const std::string text = textcoding::toValidUTF8(input);
  std::vector<int> ids;
  bool first = true;
  for (const auto& raw : m.added.split(text, false)) {
    // Text counts as the start of the input only if nothing came before it, an added token
    // included. In "<s>Hi", with <s> as an added token, Hi is not at the start, so a Metaspace
    // step set to First adds no marker.
    const bool rawAtStart = first;
    first = false;
    if (raw.id >= 0) {
      ids.push_back(raw.id);
      continue;
    }
    const std::string normalized = m.normalizer ? m.normalizer->normalize(raw.text) : raw.text;
    bool firstPart = true;
    // The second pass looks for tokens in the normalized text, which may differ from the raw text
    // the first pass saw.
    for (const auto& part : m.added.split(normalized, true)) {
      if (part.id >= 0)
        ids.push_back(part.id);
      else
        m.encodePlain(part.text, rawAtStart && firstPart, ids);
      firstPart = false;
    }
  }
  if (!addSpecialTokens) return ids;

  // This is a copy, because the flags below edit the lists and the post-processor's own must stay
  // the same for later calls.
  PostProcessor::Wrapping w = m.postProcessor ? m.postProcessor->wrapping() : PostProcessor::Wrapping{};
  // add_bos_token / add_eos_token in the config decide about the beginning and
  // end tokens when they are given, whatever the post-processor does.
  if (auto bos = m.idOf(m.bos); bos && m.addBos) {
    auto& p = w.prefix;
    if (*m.addBos && std::find(p.begin(), p.end(), *bos) == p.end()) p.insert(p.begin(), *bos);
    if (!*m.addBos) p.erase(std::remove(p.begin(), p.end(), *bos), p.end());
  }
  // The mirror image for the end token, which is added at the very end of the suffix.
  if (auto eos = m.idOf(m.eos); eos && m.addEos) {
    auto& s = w.suffix;
    if (*m.addEos && std::find(s.begin(), s.end(), *eos) == s.end()) s.push_back(*eos);
    if (!*m.addEos) s.erase(std::remove(s.begin(), s.end(), *eos), s.end());
  }
  std::vector<int> out;
  out.reserve(w.prefix.size() + ids.size() + w.suffix.size());
  out.insert(out.end(), w.prefix.begin(), w.prefix.end());
  out.insert(out.end(), ids.begin(), ids.end());
  out.insert(out.end(), w.suffix.begin(), w.suffix.end());
  return out;
}

std::string Tokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
  const Impl& m = *impl_;
  std::vector<Decoder::Piece> pieces;
  pieces.reserve(ids.size());
  for (int id : ids) {
    // Added tokens are tried first, so their text is used when the model knows the same id. The
    // flag stored with a piece is true for them and false for the model's tokens.
    if (const AddedToken* t = m.added.byId(id)) {
      // Skipped tokens are left out before the decoder runs, so it sees their neighbours as
      // adjacent.
      if (skipSpecialTokens && t->special) continue;
      pieces.push_back({t->content, true});
    } else if (const std::string* token = m.model->idToToken(id)) {
      pieces.push_back({*token, false});
    }
    // Ids outside the vocabulary have no text and are left out.
  }
  std::string text;
  if (m.decoder) {
    text = m.decoder->decode(std::move(pieces));
  } else {
    // Without a decoder the pieces are joined by single spaces, with none in front.
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? " " : "") + pieces[i].text;
  }
  // Runs on the joined text, so it also reaches spaces that lie between two pieces.
  if (m.cleanUpSpaces) text = cleanupTokenizationSpaces(std::move(text));
  return text;
}

std::optional<int> Tokenizer::tokenToId(const std::string& token) const { return impl_->idOf(token); }

std::optional<std::string> Tokenizer::idToToken(int id) const {
  if (const AddedToken* t = impl_->added.byId(id)) return t->content;
  if (const std::string* token = impl_->model->idToToken(id)) return *token;
  return std::nullopt;
}

std::size_t Tokenizer::vocabSize() const {
  // Added ids can lie beyond the model's vocabulary: a model size of 100 and a highest added id of
  // 100 give 101. Gaps between added ids are counted too.
  return std::max(impl_->model->vocabSize(), static_cast<std::size_t>(impl_->added.maxId() + 1));
}

bool Tokenizer::isSpecial(int id) const {
  const AddedToken* t = impl_->added.byId(id);
  return t && t->special;
}

// The reference points into the Impl and must not be used after that is gone.
const AddedVocabulary& Tokenizer::addedVocabulary() const { return impl_->added; }

std::optional<std::string> Tokenizer::bosToken() const { return impl_->bos; }
std::optional<std::string> Tokenizer::eosToken() const { return impl_->eos; }
std::optional<std::string> Tokenizer::unknownToken() const { return impl_->unk; }
std::optional<std::string> Tokenizer::padToken() const { return impl_->pad; }

bool Tokenizer::hasChatTemplate() const { return !impl_->templates.empty(); }

std::vector<std::string> Tokenizer::chatTemplateNames() const {
  std::vector<std::string> names;
  for (const auto& [name, source] : impl_->templates) names.push_back(name);
  return names;
}

// A given name must match exactly, with no fallback. Otherwise the order is "tool_use" if tools
// are in play, then "default", then the only template whatever its name. The result refers to text
// inside the Impl.
const std::string& Tokenizer::chatTemplate(const std::optional<std::string>& name, bool withTools) const {
  const auto& templates = impl_->templates;
  if (templates.empty())
    throw TokenizerError(TokenizerError::Kind::MissingChatTemplate, "this tokenizer has no chat template");
  // Returns the first match, so the earlier of two templates with the same name is used.
  auto find = [&](const std::string& n) -> const std::string* {
    for (const auto& [tn, source] : templates)
      if (tn == n) return &source;
    return nullptr;
  };
  if (name) {
    if (const auto* s = find(*name)) return *s;
    throw TokenizerError(TokenizerError::Kind::TemplateNotFound, "no chat template named '" + *name + "'");
  }
  if (withTools)
    if (const auto* s = find("tool_use")) return *s;
  if (const auto* s = find("default")) return *s;
  if (templates.size() == 1) return templates.front().second;
  throw TokenizerError(TokenizerError::Kind::TemplateNotFound,
                       "this tokenizer has several chat templates and none is named \"default\"");
}

std::vector<int> Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages,
                                              const std::optional<nlohmann::ordered_json>& tools,
                                              const std::optional<nlohmann::ordered_json>& additionalContext,
                                              const ChatTemplateRenderer& render, bool addGenerationPrompt) const {
  // A present but null value counts as no tools: it neither selects the "tool_use" template nor
  // sets the "tools" key.
  const bool withTools = tools && !tools->is_null();
  const std::string& source = chatTemplate(std::nullopt, withTools);
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  context["messages"] = messages;
  if (withTools) context["tools"] = *tools;
  context["add_generation_prompt"] = addGenerationPrompt;
  const std::pair<const char*, const std::optional<std::string>*> specials[] = {
      {"bos_token", &impl_->bos}, {"eos_token", &impl_->eos}, {"unk_token", &impl_->unk}, {"pad_token", &impl_->pad}};
  for (const auto& [key, value] : specials)
    if (*value) context[key] = **value;
  // Copied last, so the caller's keys replace the ones set above, "messages" included.
  if (additionalContext && additionalContext->is_object())
    for (auto it = additionalContext->begin(); it != additionalContext->end(); ++it) context[it.key()] = it.value();
  // The template is handed the special tokens to write itself, so adding them here as well could
  // double them. encode still recognises them inside the rendered text.
  return encode(render(source, context), false);
}

}  // namespace tokenizers
