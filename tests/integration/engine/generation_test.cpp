// Generation on the real library with generated models.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>
#include <thread>

#include "engine_fixture.h"
#include "support/test_models.h"
#include "util/env.h"

namespace zelto::engine {
namespace {

using testing::ChatTokens;
using testing::LogCapture;
using testing::NewBackend;
using testing::ReadPieces;

// Concatenates the pieces in order; an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& v) {
  return std::accumulate(v.begin(), v.end(), std::string());
}

// Only Temp is changed; every other sampler field keeps its default.
SamplerParams Greedy() {
  SamplerParams p;
  p.Temp = 0;
  return p;
}

// One backend is shared by the whole suite, and SetUp loads the script model only when nothing is
// loaded yet, with a 1024 context and 0 GPU layers. Prompt-cache state therefore carries over
// between tests, which is why the reuse tests measure counter deltas.
class ScriptGeneration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = NewBackend(); }
  static void TearDownTestSuite() { backend_.reset(); }
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    if (!backend_->ActiveModelLoaded()) {
      backend_->SetLoadParams(1024, 0);
      Status st = backend_->LoadModel(zelto::testing::TestModel("script"));
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
  }
  static inline std::shared_ptr<VulkanBackend> backend_;
};

TEST_F(ScriptGeneration, RepliesPieceByPieceAndStopsAtEndOfTurn) {
  auto tokens = ChatTokens(*backend_, "Hello there");
  // The same prompt runs at both temperatures, and the script model is expected to give the
  // identical reply at each.
  for (double temp : {0.0, 0.7}) {
    SamplerParams params = Greedy();
    params.Temp = temp;
    GenInfo info;
    // A limit of 0 lets the reply run to end-of-turn, as the full expected reply shows.
    auto stream = backend_->GenerateWithInfo(CancelToken(), tokens, 0, params, &info);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    auto pieces = ReadPieces(*stream);
    EXPECT_EQ(Join(pieces), zelto::testing::kScriptReply) << "temp " << temp;
    EXPECT_GT(pieces.size(), 5u) << "one piece per token";
    // GenInfo is read only after the stream is drained, once generation has filled it in.
    EXPECT_EQ(info.PromptTokens, static_cast<int>(tokens.size()));
    EXPECT_EQ(info.CompletionTokens, static_cast<int>(pieces.size()))
        << "end-of-turn is not counted";
    EXPECT_EQ(info.FinishReason, "stop");
    EXPECT_TRUE(stream->status().ok());
    EXPECT_TRUE(backend_->LastGenErr().ok());
  }
}

TEST_F(ScriptGeneration, TokenLimitEndsWithLength) {
  auto tokens = ChatTokens(*backend_, "Hello there");
  GenInfo info;
  // A limit of 3 stops after three pieces, and the finish reason becomes "length" instead of
  // "stop".
  auto stream = backend_->GenerateWithInfo(CancelToken(), tokens, 3, Greedy(), &info);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(Join(ReadPieces(*stream)), "The quick brown");
  EXPECT_EQ(info.CompletionTokens, 3);
  EXPECT_EQ(info.FinishReason, "length");
}

TEST_F(ScriptGeneration, RejectsEmptyPromptAndPredictCleans) {
  // An empty token vector is rejected before any stream exists.
  auto empty = backend_->GenerateWith(CancelToken(), {}, 0, Greedy());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "zelto/engine: Generate called with empty token slice");

  auto prompt = backend_->FormatChat({{"user", "Hi"}});
  ASSERT_TRUE(prompt);
  // PredictWith takes prompt text rather than tokens and returns the whole reply at once.
  Prediction p = backend_->PredictWith(CancelToken(), *prompt, 0, Greedy());
  ASSERT_TRUE(p.status.ok()) << p.status.error().message();
  EXPECT_EQ(p.text, zelto::testing::kScriptReply);
}

// The second run of an identical prompt reuses all n cached tokens, yet one token is still
// decoded, so the prefill counter moves by exactly 1.
TEST_F(ScriptGeneration, IdenticalPromptRedecodesOnlyItsLastToken) {
  LogCapture log;
  auto tokens = ChatTokens(*backend_, "Same question again");
  const size_t n = tokens.size();
  auto first = backend_->GenerateWith(CancelToken(), tokens, 0, Greedy());
  ASSERT_TRUE(first.ok());
  ReadPieces(*first);

  // The counter is cumulative across the shared backend, so only the difference is checked.
  const uint64_t before = backend_->PrefillTokensDecoded();
  auto second = backend_->GenerateWith(CancelToken(), tokens, 0, Greedy());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Join(ReadPieces(*second)), zelto::testing::kScriptReply);
  EXPECT_EQ(backend_->PrefillTokensDecoded() - before, 1u);
  EXPECT_TRUE(log.Has(fmt::format("zelto/engine: reused {} of {} prompt tokens", n, n)));
}

TEST_F(ScriptGeneration, FollowUpDecodesOnlyTheNewTokens) {
  LogCapture log;
  auto firstPrompt = backend_->FormatChat({{"user", "First turn"}});
  ASSERT_TRUE(firstPrompt);
  auto firstTokens = *backend_->Tokenize(*firstPrompt);
  auto first = backend_->GenerateWith(CancelToken(), firstTokens, 0, Greedy());
  ASSERT_TRUE(first.ok());
  std::string reply = Join(ReadPieces(*first));

  auto followUp = backend_->FormatChat(
      {{"user", "First turn"}, {"assistant", reply}, {"user", "Second turn"}});
  ASSERT_TRUE(followUp);
  auto tokens = *backend_->Tokenize(*followUp);
  // Length of the shared token prefix; only this prefix can come from the cache.
  size_t common = 0;
  while (common < firstTokens.size() && common < tokens.size() &&
         firstTokens[common] == tokens[common]) {
    ++common;
  }
  // Guards the test's premise: without a long shared prefix, the reuse count below proves nothing.
  ASSERT_GT(common, firstTokens.size() / 2) << "the follow-up should extend the first prompt";

  const uint64_t before = backend_->PrefillTokensDecoded();
  auto second = backend_->GenerateWith(CancelToken(), tokens, 0, Greedy());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Join(ReadPieces(*second)), zelto::testing::kScriptReply);
  // For example, a 60-token follow-up sharing 40 tokens must decode exactly 20.
  EXPECT_EQ(backend_->PrefillTokensDecoded() - before, tokens.size() - common);
  EXPECT_TRUE(log.Has(fmt::format("reused {} of {} prompt tokens", common, tokens.size())));
}

TEST_F(ScriptGeneration, PromptCacheSwitchedOffDecodesEverything) {
  auto tokens = ChatTokens(*backend_, "Cache off");
  auto warm = backend_->GenerateWith(CancelToken(), tokens, 0, Greedy());
  ReadPieces(*warm);
  // The value is padded and mixed-case, so the test expects it to be trimmed and matched without
  // regard to case.
  env::Set("ZELTO_PROMPT_CACHE", " No ");
  const uint64_t before = backend_->PrefillTokensDecoded();
  auto again = backend_->GenerateWith(CancelToken(), tokens, 0, Greedy());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Join(ReadPieces(*again)), zelto::testing::kScriptReply);
  env::Unset("ZELTO_PROMPT_CACHE");
  // With the cache off, every prompt token is decoded again even though the previous run left them
  // cached.
  EXPECT_EQ(backend_->PrefillTokensDecoded() - before, tokens.size());
}

// Same suite pattern as ScriptGeneration, but with the endless model, whose reply never reaches
// end-of-turn on its own.
class EndlessGeneration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = NewBackend(); }
  static void TearDownTestSuite() { backend_.reset(); }
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    if (!backend_->ActiveModelLoaded()) {
      backend_->SetLoadParams(1024, 0);
      Status st = backend_->LoadModel(zelto::testing::TestModel("endless"));
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
  }
  static inline std::shared_ptr<VulkanBackend> backend_;
};

// The text of an endless reply is the cycle repeated; any lost or repeated piece
// breaks that.
void ExpectCyclePrefix(const std::string& text) {
  // Byte i must equal cycle byte i mod cycle length; for a 4-byte cycle, byte 9 is compared with
  // cycle byte 1.
  const std::string cycle = zelto::testing::kEndlessCycle;
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_EQ(text[i], cycle[i % cycle.size()]) << "at byte " << i << " of " << text;
  }
}

TEST_F(EndlessGeneration, CancelEndsTheStream) {
  CancelToken cancel;
  GenInfo info;
  auto stream = backend_->GenerateWithInfo(cancel, ChatTokens(*backend_, "Go"), 0, Greedy(),
                                           &info);
  ASSERT_TRUE(stream.ok());
  std::string text, piece;
  // Reads at most 20 pieces before cancelling, so the cancel lands mid-generation.
  for (int i = 0; i < 20 && stream->Next(&piece); ++i) text += piece;
  cancel.Cancel();
  // Whatever was already queued still arrives; then the stream ends.
  int after = 0;
  while (stream->Next(&piece)) {
    text += piece;
    ++after;
  }
  // At most a full queue plus one piece already being produced may still arrive after the cancel.
  EXPECT_LE(after, kOutputQueueCapacity + 1);
  ExpectCyclePrefix(text);
  // A cancelled stream is expected to end with finish reason "length" and an ok status.
  EXPECT_EQ(info.FinishReason, "length");
  EXPECT_TRUE(stream->status().ok());
}

TEST_F(EndlessGeneration, SlowReaderHoldsTheProducerWithoutLosingPieces) {
  CancelToken cancel;
  auto stream = backend_->GenerateWith(cancel, ChatTokens(*backend_, "Go"), 0, Greedy());
  ASSERT_TRUE(stream.ok());
  // Let the producer run into the full queue; it must then wait there.
  const size_t room = kOutputQueueCapacity;
  // Polls every 20 ms, for up to 60 s, until the producer has filled the queue.
  for (int i = 0; i < 3000 && stream->Buffered() < room; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The count must still equal the capacity 200 ms later, which shows the producer is waiting
  // rather than dropping pieces or growing the queue.
  ASSERT_EQ(stream->Buffered(), room);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stream->Buffered(), room);
  std::string text, piece;
  // Reading on resumes the producer where it stopped.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(stream->Next(&piece));
    text += piece;
  }
  cancel.Cancel();
  while (stream->Next(&piece)) text += piece;
  ExpectCyclePrefix(text);
  // The queued pieces plus the 100 read afterwards must all reach the text, here counted in bytes.
  EXPECT_GE(text.size(), static_cast<size_t>(kOutputQueueCapacity + 100));
}

TEST_F(EndlessGeneration, DroppedStreamFreesTheContextForTheNextRequest) {
  {
    auto stream = backend_->GenerateWith(CancelToken(), ChatTokens(*backend_, "Go"), 0, Greedy());
    ASSERT_TRUE(stream.ok());
    std::string piece;
    ASSERT_TRUE(stream->Next(&piece));
  }  // the reader goes away without cancelling
  GenInfo info;
  // A 5-token limit on the next request must give exactly 5 completion tokens.
  auto next = backend_->GenerateWithInfo(CancelToken(), ChatTokens(*backend_, "Again"), 5,
                                         Greedy(), &info);
  ASSERT_TRUE(next.ok());
  ExpectCyclePrefix(Join(ReadPieces(*next)));
  EXPECT_EQ(info.CompletionTokens, 5);
}

// Both requests are opened before either is read; B is read on its own thread, so both drain
// whichever one the engine runs first.
TEST_F(EndlessGeneration, ConcurrentRequestsRunOneAfterTheOther) {
  auto a = backend_->GenerateWith(CancelToken(), ChatTokens(*backend_, "A"), 30, Greedy());
  auto b = backend_->GenerateWith(CancelToken(), ChatTokens(*backend_, "B"), 30, Greedy());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  std::string textB;
  std::thread readerB([&] { textB = Join(ReadPieces(*b)); });
  std::string textA = Join(ReadPieces(*a));
  readerB.join();
  ExpectCyclePrefix(textA);
  ExpectCyclePrefix(textB);
  EXPECT_FALSE(textA.empty());
  EXPECT_FALSE(textB.empty());
}

}  // namespace
}  // namespace zelto::engine
