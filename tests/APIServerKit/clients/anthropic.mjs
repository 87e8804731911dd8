// Drives the local server with the official `@anthropic-ai/sdk` client
// library and prints one JSON verdict. Environment: ORVANE_NPM_CLIENTS (the
// folder with node_modules), ORVANE_BASE_URL (the server's address, without
// /v1), ORVANE_API_KEY, ORVANE_MODEL, ORVANE_BODY and ORVANE_SCENARIO.
import { createRequire } from 'node:module';

const require = createRequire(process.env.ORVANE_NPM_CLIENTS + '/');
const sdk = require('@anthropic-ai/sdk');
const Anthropic = sdk.default ?? sdk;

const client = new Anthropic({
  baseURL: process.env.ORVANE_BASE_URL,
  apiKey: process.env.ORVANE_API_KEY || 'none',
  maxRetries: 0,
});
const model = process.env.ORVANE_MODEL || 'tiny';
const params = process.env.ORVANE_BODY
  ? JSON.parse(process.env.ORVANE_BODY)
  : { model, max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] };

function describe(error) {
  return {
    class: error.constructor.name,
    status: error.status ?? null,
    type: error.error?.error?.type ?? null,
    message: error.error?.error?.message ?? error.message,
  };
}

const scenarios = {
  // The whole reply.
  async create() {
    return { message: await client.messages.create(params) };
  },
  // The streamed reply, accumulated by the library, and the event names.
  async stream() {
    const stream = client.messages.stream(params);
    const events = [];
    stream.on('streamEvent', (event) => events.push(event.type));
    const message = await stream.finalMessage();
    return { message, events };
  },
  // A stream left after its first text, then a whole reply, timed.
  async abort() {
    const controller = new AbortController();
    const stream = await client.messages.create({ ...params, stream: true }, { signal: controller.signal });
    let first = null;
    let aborted = false;
    try {
      for await (const event of stream) {
        if (first === null && event.type === 'content_block_delta' && event.delta.type === 'text_delta') {
          first = event.delta.text;
          controller.abort();
        }
      }
    } catch (error) {
      aborted = error.name === 'AbortError' || error.constructor.name === 'APIUserAbortError';
    }
    const started = Date.now();
    const second = await client.messages.create(params, { timeout: 5000 });
    return {
      first,
      aborted: aborted || controller.signal.aborted,
      secondMs: Date.now() - started,
      second: second.content[0]?.text ?? null,
    };
  },
  // A token count of the body, or its failure as the library reports it.
  async count() {
    try {
      return { count: await client.messages.countTokens(params) };
    } catch (error) {
      return { failure: describe(error) };
    }
  },
  // A failure, as the library reports it.
  async failure() {
    try {
      if (params.stream) {
        const stream = client.messages.stream(params);
        await stream.finalMessage();
      } else {
        await client.messages.create(params);
      }
      return { class: null };
    } catch (error) {
      return describe(error);
    }
  },
};

try {
  const result = await scenarios[process.env.ORVANE_SCENARIO]();
  console.log(JSON.stringify({ ok: true, ...result }));
} catch (error) {
  console.log(JSON.stringify({ ok: false, error: String(error?.stack ?? error) }));
}
