// Shared by chat.mjs and stream.mjs: reads the command line, builds the OpenAI client and
// prints results as one JSON line on standard output, so a test can parse what the SDK saw.
//
//   node chat.mjs BASE_URL [--model M] [--message TEXT] [--request JSON] [--api-key K]
//                          [--max-retries N] [--timeout-ms N]
//
// BASE_URL (or TOLLGARD_BASE_URL) is the gateway's base, e.g. http://127.0.0.1:8080/v1.
// --request gives the whole request body as JSON; --model and --message are then ignored.
// The SDK's own retries are off by default so that one call sends exactly one request.
import { parseArgs } from 'node:util';
import OpenAI from 'openai';

export function readOptions() {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      'base-url': { type: 'string' },
      model: { type: 'string', default: 'gpt-4o-mini' },
      message: { type: 'string', default: 'Say hello.' },
      request: { type: 'string' },
      'api-key': { type: 'string' },
      'max-retries': { type: 'string', default: '0' },
      'timeout-ms': { type: 'string', default: '30000' },
    },
  });
  const baseURL = values['base-url'] ?? positionals[0] ?? process.env.TOLLGARD_BASE_URL;
  if (!baseURL) {
    throw new Error('no base URL: pass it as the first argument or set TOLLGARD_BASE_URL');
  }
  const request = values.request
    ? JSON.parse(values.request)
    : { model: values.model, messages: [{ role: 'user', content: values.message }] };
  const client = new OpenAI({
    baseURL,
    apiKey: values['api-key'] ?? process.env.TOLLGARD_API_KEY ?? 'interop-test-key',
    maxRetries: Number(values['max-retries']),
    timeout: Number(values['timeout-ms']),
  });
  return { client, request };
}

export function print(result) {
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

// An SDK error as data: the HTTP status and error body when the server answered, the
// error's class and message always.
export function describeError(error) {
  return {
    ok: false,
    error: {
      type: error?.constructor?.name ?? 'Error',
      message: String(error?.message ?? error),
      status: error instanceof OpenAI.APIError ? (error.status ?? null) : null,
      body: error instanceof OpenAI.APIError ? (error.error ?? null) : null,
    },
  };
}
