// The official client libraries against the application's local server, as a
// user's tools would call it, each call's outcome printed as one JSON line.
// Environment: ORVANE_NPM_CLIENTS (the folder with node_modules),
// ORVANE_SERVER (http://127.0.0.1:PORT) and ORVANE_MODEL (an ID from
// /v1/models). Replies are kept short: the model's words are random.
import { createRequire } from 'node:module';

const require = createRequire(process.env.ORVANE_NPM_CLIENTS + '/');
const OpenAI = require('openai').default ?? require('openai');
const anthropicModule = require('@anthropic-ai/sdk');
const Anthropic = anthropicModule.default ?? anthropicModule;
const { Ollama } = require('ollama');

const server = process.env.ORVANE_SERVER;
const model = process.env.ORVANE_MODEL;
const messages = [{ role: 'user', content: 'Say hello' }];
const openai = new OpenAI({ baseURL: server + '/v1', apiKey: 'none', maxRetries: 0 });
const anthropic = new Anthropic({ baseURL: server, apiKey: 'none', maxRetries: 0 });
const ollama = new Ollama({ host: server });

const calls = {
  async openaiChat() {
    const reply = await openai.chat.completions.create({ model, messages, max_tokens: 16 });
    return { finish: reply.choices[0].finish_reason, tokens: reply.usage?.completion_tokens ?? null };
  },
  async openaiChatStreamed() {
    const stream = await openai.chat.completions.create({ model, messages, max_tokens: 16, stream: true });
    let chunks = 0;
    let finish = null;
    for await (const chunk of stream) {
      chunks += 1;
      finish = chunk.choices?.[0]?.finish_reason ?? finish;
    }
    return { finish, chunks };
  },
  async openaiCompletion() {
    const reply = await openai.completions.create({ model, prompt: 'Once upon a time', max_tokens: 8 });
    return { finish: reply.choices[0].finish_reason, tokens: reply.usage?.completion_tokens ?? null };
  },
  async anthropicMessage() {
    const reply = await anthropic.messages.create({ model, max_tokens: 16, messages });
    return { finish: reply.stop_reason, tokens: reply.usage?.output_tokens ?? null };
  },
  async ollamaChat() {
    const reply = await ollama.chat({ model, messages, options: { num_predict: 16 } });
    return { finish: reply.done_reason ?? null, tokens: reply.eval_count ?? null };
  },
  // A whole (not streamed) reply long enough to keep the model busy for
  // seconds, given up by the client after half a second; then a short
  // request, timed from the moment the first was given up.
  async abandonedWholeReply() {
    const controller = new AbortController();
    const long = openai.chat.completions.create({ model, messages, max_tokens: 1800 }, { signal: controller.signal });
    const abandoned = long.then(() => false, (error) => error.name === 'AbortError' || error.constructor.name === 'APIUserAbortError');
    await new Promise((resolve) => setTimeout(resolve, 500));
    controller.abort();
    const gaveUp = await abandoned;
    const started = Date.now();
    const next = await openai.chat.completions.create({ model, messages, max_tokens: 8 }, { timeout: 30000 });
    return { abandoned: gaveUp, finish: next.choices[0].finish_reason, nextMs: Date.now() - started };
  },
};

for (const [name, call] of Object.entries(calls)) {
  let verdict;
  try {
    verdict = { call: name, ok: true, ...(await call()) };
  } catch (error) {
    verdict = { call: name, ok: false, error: String(error?.message ?? error) };
  }
  process.stdout.write(JSON.stringify(verdict) + '\n');
}
