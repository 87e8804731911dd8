/*
 * Each accessor takes one field out of the context in a short read, and the helpers then work on
 * that copy once the read is over. A slow tokenization or prompt preparation therefore does not
 * hold up other users of the model.
 */
#include <LMCommon/models/ModelContainer.hpp>

namespace LMCommon {

conc::Task<ModelConfiguration> ModelContainer::configuration() {
  co_return co_await context_.read([](ModelContext& context) { return context.configuration; });
}

conc::Task<std::shared_ptr<UserInputProcessor>> ModelContainer::processor() {
  // Copies the shared pointer, which keeps this processor alive even if a later update puts
  // another in the context.
  co_return co_await context_.read([](ModelContext& context) { return context.processor; });
}

conc::Task<std::shared_ptr<Tokenizer>> ModelContainer::tokenizer() {
  co_return co_await context_.read([](ModelContext& context) { return context.tokenizer; });
}

conc::Task<std::filesystem::path> ModelContainer::modelDirectory() {
  // The this-> is needed: a bare name would mean the variable being declared. The same holds in
  // the methods below.
  auto configuration = co_await this->configuration();
  co_return configuration.modelDirectory();
}

conc::Task<std::filesystem::path> ModelContainer::tokenizerDirectory() {
  auto configuration = co_await this->configuration();
  co_return configuration.tokenizerDirectory();
}

conc::Task<LMInput> ModelContainer::prepare(UserInput input) {
  auto processor = co_await this->processor();
  co_return processor->prepare(input);
}

conc::Task<std::vector<TokenID>> ModelContainer::encode(std::string text) {
  auto tokenizer = co_await this->tokenizer();
  co_return tokenizer->encode(text);
}

conc::Task<std::string> ModelContainer::decode(std::vector<TokenID> tokenIds) {
  auto tokenizer = co_await this->tokenizer();
  co_return tokenizer->decode(tokenIds);
}

conc::Task<std::vector<TokenID>> ModelContainer::applyChatTemplate(
    std::vector<std::map<std::string, std::string>> messages) {
  auto tokenizer = co_await this->tokenizer();
  // Builds an array of objects in message order, so one message with role "user" and content "Hi"
  // becomes one object with two string fields. No messages give an empty array, which still goes
  // to the template.
  PlainValue list = PlainValue::array();
  for (const auto& message : messages) {
    PlainValue object = PlainValue::object();
    for (const auto& [key, value] : message) object[key] = value;
    list.push_back(std::move(object));
  }
  co_return tokenizer->applyChatTemplate(list);
}

}  // namespace LMCommon
