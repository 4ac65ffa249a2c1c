// Streams one chat completion with the official OpenAI client, asking for the usage report
// (stream_options.include_usage, unless --request sets its own), and prints, as JSON: the
// status, the content joined from every delta, the usage the stream reported, the finish
// reason and the number of chunks.
// An error before or during the stream is printed with what had arrived, and exits 1.
// Options: see options.mjs.
import { describeError, print, readOptions } from './options.mjs';

let content = '';
let chunks = 0;
let usage = null;
let finishReason = null;
try {
  const { client, request } = readOptions();
  const { data: stream, response } = await client.chat.completions
    .create({ stream_options: { include_usage: true }, ...request, stream: true })
    .withResponse();
  for await (const chunk of stream) {
    chunks += 1;
    for (const choice of chunk.choices ?? []) {
      content += choice.delta?.content ?? '';
      finishReason = choice.finish_reason ?? finishReason;
    }
    if (chunk.usage) usage = chunk.usage;
  }
  print({ ok: true, status: response.status, content, usage, finish_reason: finishReason, chunks });
} catch (error) {
  print({ ...describeError(error), content, usage, chunks });
  process.exitCode = 1;
}
