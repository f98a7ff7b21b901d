/*
 * LogCapture installs a log observer when constructed and removes it when destroyed, storing each
 * line under a mutex so the tests can read, count or clear lines while the engine logs. The
 * remaining helpers open a backend on the library in the test binary directory, tokenize a
 * one-message chat, and drain a stream. Each records a gtest failure and returns nullptr or an
 * empty value rather than aborting the test.
 */
#include "engine_fixture.h"

#include "bridge/log_shim.h"

namespace zelto::engine::testing {

LogCapture::LogCapture() {
  bridge::SetLogObserver([this](std::string_view line) {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
  });
}

// Removing the observer here keeps the engine from calling the lambda after the captured this is
// gone.
LogCapture::~LogCapture() { bridge::SetLogObserver(nullptr); }

// Returns a copy taken under the lock, so callers can iterate it while logging continues.
std::vector<std::string> LogCapture::Lines() {
  std::lock_guard l(mu_);
  return lines_;
}

int LogCapture::Count(const std::string& fragment) {
  std::lock_guard l(mu_);
  int n = 0;
  // Counts lines that contain the fragment, not occurrences: a line holding it twice adds one.
  for (const auto& line : lines_) n += line.find(fragment) != std::string::npos;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard l(mu_);
  lines_.clear();
}

std::shared_ptr<VulkanBackend> NewBackend(int gpuLayers, int maxNewTokens) {
  auto b = VulkanBackend::Create(std::string(ZELTO_TEST_BIN_DIR) + "/libllama.so", gpuLayers,
                                 maxNewTokens);
  // The failure is non-fatal, so callers must still check for the nullptr returned below.
  if (!b) ADD_FAILURE() << b.error().message();
  return b ? *b : nullptr;
}

std::vector<int32_t> ChatTokens(VulkanBackend& backend, const std::string& user) {
  auto prompt = backend.FormatChat({{"user", user}});
  EXPECT_TRUE(prompt.has_value());
  // If formatting failed, an empty string is tokenized after the failure has been recorded.
  auto tokens = backend.Tokenize(prompt.value_or(""));
  EXPECT_TRUE(tokens.ok());
  return tokens ? *tokens : std::vector<int32_t>{};
}

std::vector<std::string> ReadPieces(PieceStream& stream) {
  std::vector<std::string> pieces;
  std::string piece;
  while (stream.Next(&piece)) pieces.push_back(piece);
  return pieces;
}

}  // namespace zelto::engine::testing
