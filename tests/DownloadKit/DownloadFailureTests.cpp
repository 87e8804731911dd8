/*
 * Checks how a failed download is explained to the user and when it is tried again. Errors of
 * several types are wrapped as exception pointers, the common form that both userFacingError and
 * DownloadRetry take. The first turns an error and its job into a message, and the job supplies
 * the repository or model name. The second decides whether an error is likely to pass and hands
 * out the next wait from a fixed list of delays. DownloadRetry carries its attempt count from call
 * to call, so the order of calls in those tests matters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <curl/curl.h>

#include <DownloadKit/DownloadFailure.hpp>
#include <DownloadKit/DownloadJob.hpp>
#include <DownloadKit/DownloadRetry.hpp>
#include <OrvaneCore/net/FileTransfer.hpp>
#include <conc/Task.hpp>

using namespace DownloadKit;
using OrvaneCore::TransferError;
using OrvaneCore::UserFacingError;

namespace {

// The job exists to supply names for messages. The repository is optional because the access
// message falls back to the model's name without one.
DownloadJob failureJob(std::optional<std::string> repo) {
  DownloadRequest r("id", "Pretty Model", std::move(repo), {DownloadFile{"https://h/m.gguf", "m.gguf", 1, {}, false}},
                    "/models", {});
  return DownloadJob(r, std::chrono::system_clock::now());
}

// Wraps an error without throwing it. The pointer holds the type E, so the code under test can
// tell the error types apart.
template <class E>
std::exception_ptr failureOf(E e) {
  return std::make_exception_ptr(std::move(e));
}

}  // namespace

TEST(DownloadFailures, EveryErrorMapsToWhatTheUserSees) {
  auto job = failureJob("owner/name");
  const std::string failed = "The download failed: ";
  // An empty message means that only the kind is checked for that case.
  struct Case {
    std::exception_ptr error;
    UserFacingError::Case kind;
    std::string message;
  };
  // Codes 401 and 403 both ask for access, 404 has its own text, and 416 shows the general text
  // with its number. Among network errors the system error decides first: a failed connection with
  // ENETUNREACH means offline, while a reset or an unresolved host is a dropped connection. A
  // timeout keeps the text it came with, as does an error of an unknown type.
  const Case cases[] = {
      {failureOf(UserFacingError::notEnoughDiskSpace(2000000000, 1000000000)),
       UserFacingError::Case::notEnoughDiskSpace,
       UserFacingError::notEnoughDiskSpace(2000000000, 1000000000).message()},
      {failureOf(DownloadFailure::endedEarly(1048576, 2097152)), UserFacingError::Case::downloadFailed,
       failed + "the download ended early (1048576 of 2097152 bytes)"},
      {failureOf(DownloadFailure::endedEarly(0, 100)), UserFacingError::Case::downloadFailed,
       failed + "the download ended early (0 of 100 bytes)"},
      {failureOf(DownloadFailure::unreadable("no tokenizer.json")), UserFacingError::Case::downloadFailed,
       failed + "the downloaded file isn’t a model Orvane can read (no tokenizer.json)."},
      {failureOf(DownloadFailure::checksum()), UserFacingError::Case::downloadChecksumMismatch,
       "The downloaded file didn't match the expected checksum, so it was deleted. Try downloading again."},
      {failureOf(TransferError::http(401)), UserFacingError::Case::huggingFaceAccessRequired,
       "owner/name needs you to accept its licence on Hugging Face and add a Hugging Face token in Settings."},
      {failureOf(TransferError::http(403)), UserFacingError::Case::huggingFaceAccessRequired, ""},
      {failureOf(TransferError::http(404)), UserFacingError::Case::downloadFailed,
       failed + "the file isn’t on Hugging Face any more."},
      {failureOf(TransferError::http(416)), UserFacingError::Case::downloadFailed,
       failed + "the server answered 416. Try again later."},
      {failureOf(TransferError::network(CURLE_COULDNT_CONNECT, "no route", ENETUNREACH)),
       UserFacingError::Case::offline, "You're offline. Connect to the internet to download models."},
      {failureOf(TransferError::network(CURLE_RECV_ERROR, "reset")), UserFacingError::Case::downloadFailed,
       failed + "the connection dropped. Retrying continues where it stopped."},
      {failureOf(TransferError::network(CURLE_COULDNT_RESOLVE_HOST, "no host")), UserFacingError::Case::downloadFailed,
       failed + "the connection dropped. Retrying continues where it stopped."},
      {failureOf(TransferError::network(CURLE_OPERATION_TIMEDOUT, "Operation timed out")),
       UserFacingError::Case::downloadFailed, failed + "Operation timed out"},
      {failureOf(TransferError::io("disk full")), UserFacingError::Case::downloadFailed, failed + "disk full"},
      {failureOf(TransferError::oversized()), UserFacingError::Case::downloadFailed,
       failed + "the server sent more data than expected."},
      {failureOf(DownloadFailure::jobGone()), UserFacingError::Case::downloadFailed, ""},
      {failureOf(std::runtime_error("odd")), UserFacingError::Case::downloadFailed, failed + "odd"},
  };
  // The index goes into the failure output because an exception pointer has no readable form.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto mapped = userFacingError(cases[i].error, job);
    EXPECT_EQ(mapped.kind(), cases[i].kind) << i;
    if (!cases[i].message.empty()) {
      EXPECT_EQ(mapped.message(), cases[i].message) << i;
    }
  }
  // Without a repository the access message names the model.
  auto noRepo = userFacingError(failureOf(TransferError::http(401)), failureJob(std::nullopt));
  // Comparing whole errors checks the kind and the name in the message together.
  EXPECT_EQ(noRepo, UserFacingError::huggingFaceAccessRequired("Pretty Model"));
  // A user-facing error passes through unchanged.
  auto space = UserFacingError::notEnoughDiskSpace(5, 3);
  EXPECT_EQ(userFacingError(failureOf(space), job), space);
}

TEST(DownloadFailures, FailuresCompareByCaseAndValues) {
  EXPECT_EQ(DownloadFailure::endedEarly(1, 2), DownloadFailure::endedEarly(1, 2));
  // The same case with a different byte count is a different failure, so the values take part in
  // the comparison.
  EXPECT_FALSE(DownloadFailure::endedEarly(1, 2) == DownloadFailure::endedEarly(1, 3));
  EXPECT_FALSE(DownloadFailure::unreadable("a") == DownloadFailure::unreadable("b"));
  EXPECT_FALSE(DownloadFailure::checksum() == DownloadFailure::noModelFile());
}

TEST(DownloadRetrySchedule, PassingErrors) {
  struct Case {
    std::exception_ptr error;
    bool passing;
  };
  // Codes 408, 425, 429 and 500 to 599 are worth another try, and 499 and 600 pin the edges of
  // that range. A failed connection normally passes, but not with ENETUNREACH, which means
  // offline. Cancellation, local file errors and a null pointer do not pass either, so they end
  // the retries at once.
  const Case cases[] = {
      {failureOf(TransferError::http(408)), true},
      {failureOf(TransferError::http(425)), true},
      {failureOf(TransferError::http(429)), true},
      {failureOf(TransferError::http(500)), true},
      {failureOf(TransferError::http(599)), true},
      {failureOf(TransferError::http(499)), false},
      {failureOf(TransferError::http(600)), false},
      {failureOf(TransferError::http(401)), false},
      {failureOf(TransferError::http(403)), false},
      {failureOf(TransferError::http(404)), false},
      {failureOf(TransferError::http(416)), false},
      {failureOf(TransferError::network(CURLE_RECV_ERROR, "")), true},
      {failureOf(TransferError::network(CURLE_OPERATION_TIMEDOUT, "")), true},
      {failureOf(TransferError::network(CURLE_COULDNT_CONNECT, "")), true},
      {failureOf(TransferError::network(CURLE_COULDNT_RESOLVE_HOST, "")), true},
      {failureOf(TransferError::network(CURLE_SSL_CONNECT_ERROR, "")), true},
      {failureOf(TransferError::network(CURLE_WEIRD_SERVER_REPLY, "")), true},
      {failureOf(TransferError::network(CURLE_COULDNT_CONNECT, "", ENETUNREACH)), false},  // offline
      {failureOf(TransferError::network(CURLE_UNSUPPORTED_PROTOCOL, "")), false},
      {failureOf(TransferError::io("x")), false},
      {failureOf(TransferError::oversized()), false},
      {failureOf(DownloadFailure::endedEarly(1, 2)), true},
      {failureOf(DownloadFailure::checksum()), false},
      {failureOf(DownloadFailure::unreadable("x")), false},
      {failureOf(DownloadFailure::noModelFile()), false},
      {failureOf(DownloadFailure::jobGone()), false},
      {failureOf(conc::CancellationError{}), false},
      {std::exception_ptr(), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(DownloadRetry::isPassing(cases[i].error), cases[i].passing) << i;
  }
}

TEST(DownloadRetrySchedule, WaitsCountAndRestartOnProgress) {
  using D = DownloadRetry::Duration;
  // A download that ended early counts as passing, so in the loop only the list of delays can stop
  // the retries.
  auto passing = failureOf(DownloadFailure::endedEarly(1, 2));
  DownloadRetry retry(DownloadRetry::standardDelays());
  std::vector<double> waits;
  // The second argument says whether data arrived since the last failure. With false throughout,
  // the four delays are used up in order and the fifth call returns nothing.
  while (auto wait = retry.next(passing, false)) {
    waits.push_back(wait->count());
    if (waits.size() == 1) {
      // The note takes its try number from the current attempt, so it has to follow the next()
      // call that counted it.
      EXPECT_EQ(retry.note(*wait), "Connection problem. Trying again in 2 s (try 1 of 4)");
    }
  }
  EXPECT_EQ(waits, (std::vector<double>{2, 8, 30, 60}));
  EXPECT_EQ(retry.attempt(), 4u);
  // Asking again after the last delay neither returns a wait nor raises the count.
  EXPECT_FALSE(retry.next(passing, false));
  EXPECT_EQ(retry.attempt(), 4u);

  // Progress starts the count again.
  auto wait = retry.next(passing, true);
  ASSERT_TRUE(wait);
  // The restart goes back to the first delay as well as to try 1.
  EXPECT_EQ(wait->count(), 2);
  EXPECT_EQ(retry.note(*wait), "Connection problem. Trying again in 2 s (try 1 of 4)");

  // A failure that is not passing gives up at once and leaves the count.
  retry.next(passing, false);
  // Progress is reported as true here, yet the count stays at 2: whether the error passes is
  // decided before any restart.
  EXPECT_FALSE(retry.next(failureOf(TransferError::http(404)), true));
  EXPECT_EQ(retry.attempt(), 2u);

  // An empty list of delays turns retrying off, even for a passing error.
  DownloadRetry none({});
  EXPECT_FALSE(none.next(passing, false));

  // Fractions of a second are cut, so 2.9 shows as 2, but the text never goes below 1, so 0.2
  // shows as 1. The total in the text is the length of the list, here 2.
  DownloadRetry short_({D(2.9), D(0.2)});
  // next() sits inside the argument, so it has already counted the attempt when note() builds its
  // text.
  EXPECT_EQ(short_.note(*short_.next(passing, false)), "Connection problem. Trying again in 2 s (try 1 of 2)");
  EXPECT_EQ(short_.note(*short_.next(passing, false)), "Connection problem. Trying again in 1 s (try 2 of 2)");
}
