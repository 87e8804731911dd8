// Drives the local server with the official `ollama` client library and
// prints one JSON verdict. Environment: ORVANE_NPM_CLIENTS (the folder with
// node_modules), ORVANE_BASE_URL (the server's address), ORVANE_MODEL,
// ORVANE_BODY and ORVANE_SCENARIO.
import { createRequire } from 'node:module';

const require = createRequire(process.env.ORVANE_NPM_CLIENTS + '/');
const { Ollama } = require('ollama');

const client = new Ollama({ host: process.env.ORVANE_BASE_URL });
const model = process.env.ORVANE_MODEL || 'tiny';
const body = process.env.ORVANE_BODY ? JSON.parse(process.env.ORVANE_BODY) : {};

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
};

try {
  const result = await scenarios[process.env.ORVANE_SCENARIO]();
  console.log(JSON.stringify({ ok: true, ...result }));
} catch (error) {
  console.log(JSON.stringify({ ok: false, error: String(error?.stack ?? error) }));
}
