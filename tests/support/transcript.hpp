#pragma once
// The transcript of one test process: everything the system under test produced that a user
// could see, appended to one file per process in TOLLGARD_TRANSCRIPT_DIR. It holds every log
// record the process emitted (all levels, including those the default filter hides), every
// answer the test clients received (support/http1_client, support/h2_client), the /stats
// document of every test gateway when it stops (support/gateway), and the output of every
// child process (support/process).
//
// `make test` empties the directory before the run and afterwards greps it for every key of
// support/test_keys.hpp (scripts/check-transcripts.sh): a key found there is a leak.
#include <string_view>

namespace tollgard::test::transcript {

// Appends one entry: a header line naming the kind of text, the current test and the text's
// size, then the text itself. Safe from any thread and across fork; never fails a test (a
// transcript that cannot be written is reported once on standard error, and the check after
// the run then finds entries missing).
void append(std::string_view kind, std::string_view text);

}  // namespace tollgard::test::transcript
