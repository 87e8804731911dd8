// Drives the local server with the official `openai` client library and
// prints one JSON verdict. Environment: ORVANE_NPM_CLIENTS (the folder with
// node_modules), ORVANE_BASE_URL (the server's /v1 address), ORVANE_API_KEY,
// ORVANE_MODEL and ORVANE_SCENARIO; ORVANE_BODY and ORVANE_ID for the
// scenarios that take a request body or a response ID.
import { createRequire } from 'node:module';

const require = createRequire(process.env.ORVANE_NPM_CLIENTS + '/');
const OpenAI = require('openai').default ?? require('openai');

// Both SDKs retry 429 and 5xx by default; the tests want every answer as is.
const client = new OpenAI({
  baseURL: process.env.ORVANE_BASE_URL,
  apiKey: process.env.ORVANE_API_KEY || 'none',
  maxRetries: 0,
  defaultHeaders: process.env.ORVANE_HEADERS ? JSON.parse(process.env.ORVANE_HEADERS) : undefined,
});
const model = process.env.ORVANE_MODEL || 'tiny';
const messages = [{ role: 'user', content: 'hi' }];

function describe(error) {
  const headers = error.headers;
  const retryAfter = headers ? (typeof headers.get === 'function' ? headers.get('retry-after') : headers['retry-after']) : undefined;
  return {
    class: error.constructor.name,
    status: error.status ?? null,
    code: error.code ?? null,
    type: error.type ?? null,
    message: error.error?.message ?? error.message,
    retryAfter: retryAfter ?? null,
  };
}

async function streamedText(params) {
  const stream = await client.chat.completions.create({ ...params, stream: true, stream_options: { include_usage: true } });
  let text = '';
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices?.[0];
    if (choice?.delta?.content) text += choice.delta.content;
    if (choice?.finish_reason) finish = choice.finish_reason;
  }
  return { text, finish, usage };
}

const scenarios = {
  // One whole and one streamed chat.
  async chat() {
    const whole = await client.chat.completions.create({ model, messages });
    const streamed = await streamedText({ model, messages });
    return {
      whole: whole.choices[0].message.content,
      wholeFinish: whole.choices[0].finish_reason,
      wholeUsage: whole.usage ?? null,
      streamed: streamed.text,
      streamedFinish: streamed.finish,
      streamedUsage: streamed.usage,
    };
  },
  // Tool-call deltas gathered by the library into whole calls.
  async tools() {
    const stream = client.chat.completions.stream({
      model,
      messages,
      tools: [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object' } } }],
    });
    const done = await stream.finalChatCompletion();
    const choice = done.choices[0];
    return { finish: choice.finish_reason, toolCalls: choice.message.tool_calls ?? [] };
  },
  async completion() {
    const done = await client.completions.create({ model, prompt: 'Once upon a time', max_tokens: 8 });
    return { text: done.choices[0].text, finish: done.choices[0].finish_reason, usage: done.usage ?? null };
  },
  // Greedy and short, for a real engine whose words are random: one whole and
  // one streamed chat (same settings, so the same text).
  async greedy() {
    const settings = { model, messages, temperature: 0, max_tokens: 8 };
    const whole = await client.chat.completions.create(settings);
    const streamed = await streamedText(settings);
    return {
      whole: whole.choices[0].message.content,
      wholeFinish: whole.choices[0].finish_reason,
      wholeUsage: whole.usage ?? null,
      streamed: streamed.text,
      streamedFinish: streamed.finish,
      streamedUsage: streamed.usage,
    };
  },
  // One embeddings call with the body of ORVANE_BODY; each vector's length
  // and values, in the order of the reply.
  async embeddings() {
    const reply = await client.embeddings.create(JSON.parse(process.env.ORVANE_BODY));
    return {
      model: reply.model,
      usage: reply.usage ?? null,
      data: reply.data.map((d) => ({ index: d.index, length: d.embedding.length, embedding: Array.from(d.embedding) })),
    };
  },
  async models() {
    const ids = [];
    for await (const m of client.models.list()) ids.push(m.id);
    return { ids };
  },
  // One chat whose failure is described.
  async failure() {
    const body = process.env.ORVANE_BODY ? JSON.parse(process.env.ORVANE_BODY) : { model, messages };
    try {
      await client.chat.completions.create(body);
      return { class: null };
    } catch (error) {
      return describe(error);
    }
  },
  async failingStream() {
    try {
      await streamedText({ model, messages });
      return { class: null };
    } catch (error) {
      return describe(error);
    }
  },
  // A stream given up after its first chunk; then a second request at once.
  async abort() {
    const controller = new AbortController();
    const stream = await client.chat.completions.create({ model, messages, stream: true }, { signal: controller.signal });
    let first = null;
    let aborted = false;
    try {
      for await (const chunk of stream) {
        first = chunk.choices?.[0]?.delta?.content ?? '';
        controller.abort();
      }
    } catch (error) {
      aborted = error.name === 'AbortError' || error.constructor.name === 'APIUserAbortError';
    }
    const started = Date.now();
    const second = await client.chat.completions.create({ model, messages }, { timeout: 5000 });
    return { first, aborted: aborted || controller.signal.aborted, secondMs: Date.now() - started, second: second.choices[0].message.content };
  },
  // Responses: the whole response for ORVANE_BODY, or the error.
  async responsesCreate() {
    try {
      return { response: plainResponse(await client.responses.create(JSON.parse(process.env.ORVANE_BODY))) };
    } catch (error) {
      return { error: describe(error) };
    }
  },
  // A streamed response: every event's type and number, the last event's
  // response, and what retrieving that response then gives.
  async responsesStream() {
    const events = [];
    let final = null;
    let createdID = null;
    try {
      const stream = await client.responses.create({ ...JSON.parse(process.env.ORVANE_BODY), stream: true });
      for await (const event of stream) {
        events.push({ type: event.type, sequence_number: event.sequence_number });
        if (event.type === 'response.created') createdID = event.response.id;
        if (event.response && event.type !== 'response.created' && event.type !== 'response.in_progress') final = event.response;
      }
    } catch (error) {
      return { events, createdID, error: describe(error), retrieved: await retrieved(createdID) };
    }
    return { events, createdID, final, retrieved: await retrieved(final?.id ?? createdID) };
  },
  async responsesRetrieve() {
    return retrieved(process.env.ORVANE_ID);
  },
  // Deletes ORVANE_ID, then tries to retrieve it.
  async responsesDelete() {
    let deleted;
    try {
      deleted = await client.responses.delete(process.env.ORVANE_ID);
    } catch (error) {
      return { error: describe(error) };
    }
    return { deleted: deleted ?? null, after: await retrieved(process.env.ORVANE_ID) };
  },
  // A stream given up after its first text; then a whole response at once.
  async responsesAbort() {
    const controller = new AbortController();
    const stream = await client.responses.create({ model, input: 'hi', stream: true }, { signal: controller.signal });
    let first = null;
    let id = null;
    let aborted = false;
    try {
      for await (const event of stream) {
        if (event.type === 'response.created') id = event.response.id;
        if (event.type === 'response.output_text.delta') {
          first = event.delta;
          controller.abort();
        }
      }
    } catch (error) {
      aborted = error.name === 'AbortError' || error.constructor.name === 'APIUserAbortError';
    }
    const started = Date.now();
    const second = await client.responses.create({ model, input: 'hi' }, { timeout: 5000 });
    return { first, id, aborted: aborted || controller.signal.aborted, secondMs: Date.now() - started, second: second.output_text, retrieved: await retrieved(id) };
  },
};

// The response as the server sent it, without the text the library adds.
function plainResponse(response) {
  const { output_text, ...rest } = response;
  return rest;
}

async function retrieved(id) {
  if (!id) return null;
  try {
    return { response: plainResponse(await client.responses.retrieve(id)) };
  } catch (error) {
    return { error: describe(error) };
  }
}

try {
  const verdict = await scenarios[process.env.ORVANE_SCENARIO]();
  process.stdout.write(JSON.stringify({ ok: true, ...verdict }) + '\n');
} catch (error) {
  process.stdout.write(JSON.stringify({ ok: false, error: String(error?.stack ?? error) }) + '\n');
}
