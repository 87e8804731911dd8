// orvane-tinymodel: writes a tiny random-weight model folder.
//   orvane-tinymodel --out DIR [--family llama|qwen2|qwen3|phi|phi3|smollm3|
//       starcoder2|helium|granite|internlm2|cohere|ernie4_5|glm4|
//       hunyuan_v1_dense|apertus|exaone4|bitnet|lille-130m|jina-reranker|baichuan_m1|
//       gemma|gemma2|gemma3|gemma3n|gemma4_text|qwen3_moe|mixtral|olmoe|phimoe|gpt_oss|
//       qwen3_5|qwen3_5_moe|qwen2_vl|qwen2_5_vl|mimo|minicpm|mistral3|
//       nanbeige|nanochat|olmo2|olmo3|openelm|nemotron_labs_diffusion|mamba2|
//       falcon_h1|granitemoehybrid]
//       [--format f32|bf16|q4|q8] [--seed N] [--hidden N] [--layers N]
//       [--heads N] [--kv-heads N] [--head-dim N] [--intermediate N]
//       [--vocab N] [--untied] [--model-type NAME] [--successor-head X]
//       [--converted] [--no-biases]
#include <tinymodel/TinyModel.hpp>

#include <cstdio>
#include <exception>
#include <string>

// Turns the command line into TinyModelOptions and hands them to writeFolder. Options not named
// keep the defaults of that struct, and a repeated option takes its last value. Parsing runs to
// the end before writeFolder is called, so a bad argument is reported before any model writing
// starts.
int main(int argc, char** argv) {
  tinymodel::TinyModelOptions options;
  std::string out;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Captures i by reference and moves it onto the value, so the loop's own ++i then steps past
      // it. For "--seed 7", i goes from the flag to "7" and then to the next flag. Call it exactly
      // once per option that takes a value; switches such as --untied must not call it.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--out")
        out = value();
      else if (arg == "--format") {
        auto format = tinymodel::formatFromName(value());
        // The name lookup signals an unknown name by an empty result, which has to be checked
        // before it is dereferenced.
        if (!format) throw std::invalid_argument("unknown format (f32, bf16, q4, q8)");
        options.format = *format;
      } else if (arg == "--family") {
        auto family = tinymodel::familyFromName(value());
        if (!family) throw std::invalid_argument("unknown family");
        options.family = *family;
      } else if (arg == "--seed")
        options.seed = std::stoull(value());
      else if (arg == "--hidden")
        options.hiddenSize = std::stoll(value());
      else if (arg == "--layers")
        options.layers = std::stoll(value());
      else if (arg == "--heads")
        options.attentionHeads = std::stoll(value());
      else if (arg == "--kv-heads")
        options.kvHeads = std::stoll(value());
      else if (arg == "--head-dim")
        options.headDimensions = std::stoll(value());
      else if (arg == "--successor-head")
        options.successorHead = std::stof(value());
      else if (arg == "--intermediate")
        options.intermediateSize = std::stoll(value());
      else if (arg == "--vocab")
        options.vocabularySize = std::stoll(value());
      else if (arg == "--untied")
        options.tieWordEmbeddings = false;
      else if (arg == "--no-biases")
        options.biases = false;
      else if (arg == "--converted")
        options.convertedCheckpoint = true;
      else if (arg == "--model-type")
        options.modelType = value();
      else
        throw std::invalid_argument("unknown argument " + arg);
    }
    // Also rejects an --out whose value is empty.
    if (out.empty()) throw std::invalid_argument("--out DIR is required");
    tinymodel::writeFolder(out, options);
  } catch (const std::exception& e) {
    // Numeric conversions land here too: std::stoll and its relatives throw for text that is not a
    // number or is out of range. These errors and those thrown by writeFolder end in one line on
    // stderr and exit status 1.
    std::fprintf(stderr, "orvane-tinymodel: %s\n", e.what());
    return 1;
  }
  return 0;
}
