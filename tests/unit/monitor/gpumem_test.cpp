// nvidia-smi output parsing, the one-second scan cache, the ceiling and slider, the
// VRAM budget and its texts, and the matching of library buffers to cards.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/gpu_placement.h"
#include "gpumem/gpu_cards.h"
#include "gpumem/vram_budget.h"
#include "support/temp_dir.h"

namespace zelto::gpumem {
namespace {

// Free memory is clamped at zero, so a card reporting more used than total, such as 9000 of 8192,
// shows 0 free.
GPUCard card(int index, std::string name, int64_t total, int64_t used = 0) {
  GPUCard c;
  c.Index = index;
  c.Name = std::move(name);
  c.TotalMB = total;
  c.UsedMB = used;
  c.FreeMB = std::max<int64_t>(0, total - used);
  return c;
}

// The input mixes kept and dropped rows. A row with too few fields, a line that is not CSV, and a
// stray quote inside an unquoted field are all dropped. A quoted name with commas and doubled
// quotes, CRLF endings and extra trailing fields are all accepted, so the result has rows 0, 1 and
// 4.
TEST(NvidiaSMICSV, Rows) {
  auto rows = parseNvidiaSMICSV(
      "\n 0, NVIDIA GeForce RTX 3060, 1234, 12288, 7, 45\n"
      "1, \"Tesla, Inc. \"\"X\"\"\", 9000, 8192, [N/A], 44.5\r\n"
      "2, five, fields, only, here\n"
      "garbage line\n"
      "3, bare \"quote, 1, 2, 3, 4\n"
      "4, [N/A], [N/A], [N/A], [N/A], [N/A], extra\n\n");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  const GPUCard& a = (*rows)[0];
  EXPECT_EQ(a, ([] {
              GPUCard c = card(0, "NVIDIA GeForce RTX 3060", 12288, 1234);
              c.UtilPct = 7;
              c.TempC = 45;
              return c;
            })());
  // 12288 total minus 1234 used gives 11054.
  EXPECT_EQ(a.FreeMB, 11054);
  const GPUCard& b = (*rows)[1];
  EXPECT_EQ(b.Name, "Tesla, Inc. \"X\"");
  EXPECT_EQ(b.FreeMB, 0);  // used above total
  // "[N/A]" in a numeric column reads as 0, and a fractional temperature of 44.5 rounds to 45.
  EXPECT_EQ(b.UtilPct, 0);
  EXPECT_EQ(b.TempC, 45);  // rounded
  const GPUCard& c = (*rows)[2];
  EXPECT_EQ(c.Index, 4);
  EXPECT_EQ(c.Name, "[N/A]");
  EXPECT_EQ(c.TotalMB, 0);

  // When no line yields a valid row the whole parse fails, and an unterminated quoted field counts
  // as no row.
  for (const char* out : {"", "  \n ", "a,b\n", "\"unterminated, 1, 2, 3, 4, 5\n"}) {
    auto none = parseNvidiaSMICSV(out);
    ASSERT_FALSE(none.ok()) << out;
    EXPECT_EQ(none.error().message(), "no gpu rows");
  }
}

// The window runs from the last real query. A query at t=0 covers t=999 ms. At 1001 ms a new query
// fails and leaves an empty list, which is still served at 1501 ms, so a failure is not retried
// early.
TEST(GPUScanCache, QueriesAtMostOncePerSecondAndCachesFailures) {
  std::chrono::steady_clock::time_point now{};
  int calls = 0;
  bool fail = false;
  // The first lambda stands in for the nvidia-smi query and the second for the clock, so the test
  // moves time by hand.
  GPUScanCache cache(
      [&]() -> Result<std::vector<GPUCard>> {
        ++calls;
        if (fail) return Error("exec: \"nvidia-smi\": not found");
        return std::vector<GPUCard>{card(0, "A", 100)};
      },
      [&] { return now; });
  EXPECT_EQ(cache.Scan().size(), 1u);
  now += std::chrono::milliseconds(999);
  fail = true;
  EXPECT_EQ(cache.Scan().size(), 1u);
  EXPECT_EQ(calls, 1);
  now += std::chrono::milliseconds(2);
  EXPECT_TRUE(cache.Scan().empty());
  now += std::chrono::milliseconds(500);
  fail = false;
  EXPECT_TRUE(cache.Scan().empty());  // the failure is cached like a success
  EXPECT_EQ(calls, 2);
}

// A stand-in nvidia-smi on PATH for the process query.
class FakeNvidiaSMI : public ::testing::Test {
 protected:
  // The original PATH is saved only on the first install, so a second install in the same test
  // does not save the temporary directory as the value to restore. PATH then holds only that
  // directory, leaving the script as the only nvidia-smi that can be found.
  void install(const std::string& script) {
    const auto path = dir_ / "nvidia-smi";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    chmod(path.c_str(), 0755);
    if (!oldPath_) oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldPath_) setenv("PATH", oldPath_->c_str(), 1);
  }
  testing::TempDir dir_;
  std::optional<std::string> oldPath_;
};

TEST_F(FakeNvidiaSMI, RunsTheQuery) {
  // The script exits with 3 or 4 unless both arguments match exactly, so a successful parse proves
  // the query and format flags.
  install("[ \"$1\" = \"--query-gpu=index,name,memory.used,memory.total,utilization.gpu,temperature.gpu\" ] || exit 3\n"
          "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 4\n"
          "echo '0, NVIDIA GeForce RTX 4090, 100, 24564, 3, 39'\n");
  auto rows = queryNvidiaSMI();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].TotalMB, 24564);
}

TEST_F(FakeNvidiaSMI, FailuresGiveNoCards) {
  // A nonzero exit is an error even when the script already printed a valid row.
  install("echo '0, X, 1, 2, 3, 4'\nexit 9\n");
  auto rows = queryNvidiaSMI();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "exit status 9");

  // The script outlives the 200 ms limit, so the process is killed and the error reports the
  // signal.
  install("exec /bin/sleep 30\n");
  rows = queryNvidiaSMI(std::chrono::milliseconds(200));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "signal: killed");

  // With PATH pointing at a directory that does not exist, the command cannot be found and the
  // query fails.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_FALSE(queryNvidiaSMI().ok());
}

// With no override the ceiling is 1024 MiB below the cards' total: 12288 + 8192 = 20480, so 19456
// MiB, or 20401094656 bytes. The slider max is the full total. An override is read as MiB after
// trimming. A zero, negative, non-numeric or overflowing override falls back to 12083 MiB,
// ignoring the cards, and a 512 MiB card gives a ceiling of 0.
TEST(VRAMCeiling, FromEnvironmentAndCards) {
  const std::vector<GPUCard> two = {card(0, "A", 12288), card(1, "B", 8192)};
  EXPECT_EQ(vramCeilingBytesFor("", two), 20401094656);  // 19456 MiB
  EXPECT_EQ(vramSliderMaxMiBFor(two), 20480);
  EXPECT_EQ(vramCeilingBytesFor("8000", two), int64_t{8000} << 20);
  EXPECT_EQ(vramCeilingBytesFor(" 8000 ", {}), int64_t{8000} << 20);
  for (const char* bad : {"0", "-5", "abc", "99999999999999999"}) {
    EXPECT_EQ(vramCeilingBytesFor(bad, two), int64_t{12083} << 20) << bad;
  }
  EXPECT_EQ(vramCeilingBytesFor("", {}), int64_t{12083} << 20);
  EXPECT_EQ(vramSliderMaxMiBFor({}), 12083);
  EXPECT_EQ(vramCeilingBytesFor("", {card(0, "tiny", 512)}), 0);
  EXPECT_EQ(VRAMBudget(0).Ceiling(), int64_t{12083} << 20);
}

// Against a ceiling of 12083 MiB (11.80 GB), a 7 GiB claim leaves 4.80 GB, so a 6 GiB claim is
// refused with both figures in the message.
TEST(VRAMBudget, ClaimsUnderTheCeiling) {
  constexpr int64_t GiB = int64_t{1} << 30;
  VRAMBudget b(int64_t{12083} << 20);
  ASSERT_TRUE(b.Claim("A", 7 * GiB).ok());
  Status st = b.Claim("B", 6 * GiB);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "zelto/vram: B needs 6.00 GB but only 4.80 GB available (ceiling 11.80 GB)");
  // The owner's own previous claim counts too.
  EXPECT_FALSE(b.Claim("A", 7 * GiB).ok());
  EXPECT_EQ(b.Used(), 7 * GiB);
  ASSERT_TRUE(b.Claim("A", 3 * GiB).ok());  // replaces
  EXPECT_EQ(b.Used(), 3 * GiB);

  // Zero and negative ceilings leave the ceiling at 12083 MiB.
  b.SetCeiling(0);
  b.SetCeiling(-1);
  EXPECT_EQ(b.Ceiling(), int64_t{12083} << 20);
  // Lowering the ceiling below what is already claimed keeps the claims, so Available goes
  // negative: 1 GiB − 3 GiB = −2 GiB.
  b.SetCeiling(GiB);
  EXPECT_EQ(b.Available(), -2 * GiB);
  // Releasing an owner with no claim does nothing.
  b.Release("A");
  b.Release("nobody");
  EXPECT_EQ(b.Used(), 0);
  EXPECT_EQ(b.Available(), GiB);
  b.Claim("C", GiB);
  // Reset(0) drops every claim and returns the ceiling to 12083 MiB.
  b.Reset(0);
  EXPECT_EQ(b.Used(), 0);
  EXPECT_EQ(b.Ceiling(), int64_t{12083} << 20);
}

// Below 1 MiB values print as whole bytes, negative ones included. Below 1 GiB they print as MB
// with one decimal, so 1073741823 rounds up to "1024.0 MB", and from 1 GiB they print as GB with
// two decimals.
TEST(VRAMText, FmtAndEstimate) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"}, {1048575, "1048575 B"}, {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"}, {-5, "-5 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(fmtVRAM(n), want) << n;
  EXPECT_EQ(EstimateModelVRAM(4000000000, 0), 5421225472);
  EXPECT_EQ(EstimateModelVRAM(0, 1), 393216);
}

}  // namespace
}  // namespace zelto::gpumem

namespace zelto::engine {
namespace {

using gpumem::GPUCard;

// A card with only a name set, the only field the matching below reads.
GPUCard named(std::string name) {
  GPUCard c;
  c.Name = std::move(name);
  return c;
}

// Normalizing lowercases and trims, and drops vendor words and a trailing parenthetical: "AMD
// Radeon RX" loses "amd radeon", while "AMD Radeon(TM)" loses only "amd". Sharing just "rtx" is
// not an overlap but "quadro p" is, and an empty name never overlaps.
TEST(GPUNames, NormalizeAndOverlap) {
  EXPECT_EQ(normalizeGPUName("NVIDIA GeForce RTX 4090 (driver 551)"), "rtx 4090");
  EXPECT_EQ(normalizeGPUName("AMD Radeon(TM) Graphics"), "radeon(tm) graphics");
  EXPECT_EQ(normalizeGPUName("  AMD Radeon RX 7800 XT "), "rx 7800 xt");
  EXPECT_EQ(normalizeGPUName("(weird) name"), "(weird) name");
  EXPECT_TRUE(gpuNamesOverlap("rtx 3060", "rtx 3060 ti"));
  EXPECT_TRUE(gpuNamesOverlap("rtx a4000 laptop", "rtx a4000"));
  EXPECT_TRUE(gpuNamesOverlap("quadro p 1000", "quadro p 2000"));
  EXPECT_FALSE(gpuNamesOverlap("rtx 3060", "rtx 4090"));
  EXPECT_FALSE(gpuNamesOverlap("", "rtx"));
}

// "VulkanN" looks up the device whose id is N and returns the index of the card whose name matches
// that device. A non-Vulkan buffer, an id with no device, a device with an empty name, or no
// matching card all give −1.
TEST(GPUPlacement, BuffersLandOnMatchingCards) {
  const std::vector<VulkanDevice> devices = {{0, "NVIDIA GeForce RTX 3060 Ti"}, {2, ""}};
  EXPECT_EQ(matchVulkanBufferToCard("Vulkan0", devices, {named("NVIDIA GeForce RTX 3060 Ti")}), 0);
  // Names containing each other match at once, in card order.
  EXPECT_EQ(matchVulkanBufferToCard("Vulkan0", devices, {named("NVIDIA GeForce RTX 3060"), named("NVIDIA GeForce RTX 3060 Ti")}), 0);
  // Overlap only: the first overlapping card is the candidate, a later exact one wins.
  const std::vector<VulkanDevice> quadro = {{0, "Quadro P 1000"}};
  EXPECT_EQ(matchVulkanBufferToCard("Vulkan0", quadro, {named("Quadro P 2000"), named("Quadro P 4000")}), 0);
  EXPECT_EQ(matchVulkanBufferToCard("Vulkan0", quadro, {named("Quadro P 2000"), named("NVIDIA Quadro P 1000")}), 1);
  EXPECT_EQ(matchVulkanBufferToCard("CPU_Mapped", devices, {named("RTX 3060 Ti")}), -1);
  EXPECT_EQ(matchVulkanBufferToCard("Vulkan1", devices, {named("RTX 3060 Ti")}), -1);
  EXPECT_EQ(matchVulkanBufferToCard("Vulkan2", devices, {named("RTX 3060 Ti")}), -1);  // empty device name
  EXPECT_EQ(matchVulkanBufferToCard("Vulkan0", devices, {named("Radeon 780M")}), -1);

  // Processor buffers are skipped and a later buffer on the same card replaces the earlier one.
  // The offload summary lands on the first card only, even though the second card also gets a
  // buffer.
  LoadPlacement p;
  p.Summary = "20/33 layers offloaded to GPU";
  p.Devices = {{0, "NVIDIA GeForce RTX 3060"}, {1, "AMD Radeon RX 7800 XT"}};
  p.Buffers = {{"Vulkan1", 100}, {"CPU_Mapped", 5}, {"Vulkan0", 200}, {"Vulkan0", 300}};
  auto cards = joinLoadFacts({named("NVIDIA GeForce RTX 3060"), named("AMD Radeon RX 7800 XT")}, p);
  EXPECT_EQ(cards[0].ModelBufferMiB, 300);  // a later buffer for the same card replaces
  EXPECT_EQ(cards[0].ModelBufferDev, "Vulkan0");
  EXPECT_EQ(cards[0].OffloadSummary, "20/33 layers offloaded to GPU");
  EXPECT_EQ(cards[1].ModelBufferMiB, 100);
  EXPECT_EQ(cards[1].OffloadSummary, "");
  // With no cards the result is empty, and an empty placement returns the cards unchanged.
  EXPECT_TRUE(joinLoadFacts({}, p).empty());
  EXPECT_EQ(joinLoadFacts({named("x")}, LoadPlacement{}), std::vector<GPUCard>{named("x")});
}

}  // namespace
}  // namespace zelto::engine
