// Sends one non-streaming chat completion with the official OpenAI client and prints, as
// JSON: the status, the assistant's content, the usage and the whole parsed completion.
// Exits 1 when the SDK reports an error (printed as JSON too). Options: see options.mjs.
import { describeError, print, readOptions } from './options.mjs';

try {
  const { client, request } = readOptions();
  const { data, response } = await client.chat.completions
    .create({ ...request, stream: false })
    .withResponse();
  print({
    ok: true,
    status: response.status,
    content: data.choices?.[0]?.message?.content ?? null,
    usage: data.usage ?? null,
    completion: data,
  });
} catch (error) {
  print(describeError(error));
  process.exitCode = 1;
}
