// Drives the local server with the official `ollama` client library and
// prints one JSON verdict. Environment: ORVANE_NPM_CLIENTS (the folder with
// node_modules), ORVANE_BASE_URL (the server's address), ORVANE_API_KEY,
// ORVANE_MODEL, ORVANE_BODY, ORVANE_METHOD ("chat" or "generate") and
// ORVANE_SCENARIO.
import { createRequire } from 'node:module';

const require = createRequire(process.env.ORVANE_NPM_CLIENTS + '/');
const { Ollama } = require('ollama');

const headers = process.env.ORVANE_API_KEY ? { Authorization: `Bearer ${process.env.ORVANE_API_KEY}` } : undefined;
const client = new Ollama({ host: process.env.ORVANE_BASE_URL, headers });
const model = process.env.ORVANE_MODEL || 'tiny';
const body = process.env.ORVANE_BODY ? JSON.parse(process.env.ORVANE_BODY) : {};
const method = process.env.ORVANE_METHOD || 'chat';

// A call's result, or its failure as the library raises it.
async function settle(call) {
  try {
    return { result: await call() };
  } catch (error) {
    return { failure: { class: error.constructor.name, status: error.status_code ?? null, message: error.error ?? error.message } };
  }
}

const scenarios = {
  // The informational routes.
  async listings() {
    return {
      version: await client.version(),
      list: await client.list(),
      ps: await client.ps(),
      show: await settle(() => client.show({ model })),
    };
  },
  async embed() {
    return settle(() => client.embed({ model, ...body }));
  },
  async embeddings() {
    return settle(() => client.embeddings({ model, ...body }));
  },
  // One chat or generate call as the library returns it: the whole reply,
  // or every part of a stream (body.stream true).
  async call() {
    return settle(async () => {
      const reply = await client[method]({ model, ...body });
      if (!body.stream) return reply;
      const parts = [];
      for await (const part of reply) parts.push(part);
      return parts;
    });
  },
  // A stream left after its first text, then a whole reply, timed.
  async abort() {
    const stream = await client.chat({ model, ...body, stream: true });
    let first = null;
    let aborted = false;
    try {
      for await (const part of stream) {
        if (first === null && part.message.content) {
          first = part.message.content;
          stream.abort();
        }
      }
    } catch (error) {
      aborted = error.name === 'AbortError';
    }
    const started = Date.now();
    const second = await client.chat({ model, ...body, stream: false });
    return { first, aborted, secondMs: Date.now() - started, second: second.message.content };
  },
};

try {
  const result = await scenarios[process.env.ORVANE_SCENARIO]();
  console.log(JSON.stringify({ ok: true, ...result }));
} catch (error) {
  console.log(JSON.stringify({ ok: false, error: String(error?.stack ?? error) }));
}
