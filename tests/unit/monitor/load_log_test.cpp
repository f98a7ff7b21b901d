// Load-log lines in the library's own shapes (as written by the pinned llama.cpp and
// its Vulkan backend) folded into the placement record.
#include "engine/load_log.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zelto::engine {
namespace {

// Each case parses its lines into a fresh PlacementLog and checks all four facts. The "offloaded
// N/M" line sets the counts and summary whether it comes before or after the "offloading N
// repeating" line. The repeating line alone only fills the summary and leaves the counts at 0/0.
// "007" counts as 7, but the summary keeps the digits as written. A buffer line without the
// "load_tensors:" prefix adds no buffer. A size that does not parse still records the buffer, with
// 0 MiB.
TEST(LoadLogLine, PlacementFactsFromLibraryLines) {
  // offloaded and total are the expected layer counts, summary the expected text, and buffers the
  // expected backend name and MiB pairs in the order the lines appear.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int offloaded, total;
    std::string summary;
    std::vector<DeviceBuffer> buffers;
  };
  const Case cases[] = {
      {"offload count", {"load_tensors: offloaded 33/33 layers to GPU"}, 33, 33, "33/33 layers offloaded to GPU", {}},
      {"repeating then count",
       {"load_tensors: offloading 32 repeating layers to GPU", "load_tensors: offloaded 33/33 layers to GPU"},
       33, 33, "33/33 layers offloaded to GPU", {}},
      {"count then repeating",
       {"load_tensors: offloaded 33/33 layers to GPU", "load_tensors: offloading 32 repeating layers to GPU"},
       33, 33, "33/33 layers offloaded to GPU", {}},
      {"repeating only", {"load_tensors: offloading 32 repeating layers to GPU"}, 0, 0,
       "offloading 32 repeating layers to GPU", {}},
      {"digits kept as written", {"offloaded 007/33 layers to GPU"}, 7, 33, "007/33 layers offloaded to GPU", {}},
      {"buffers in order (padded like the library pads them)",
       {"load_tensors:      Vulkan0 model buffer size =  3891.24 MiB",
        "load_tensors:   CPU_Mapped model buffer size =   281.81 MiB"},
       0, 0, "", {{"Vulkan0", 3891.24}, {"CPU_Mapped", 281.81}}},
      {"buffer without name prefix", {"Vulkan0 model buffer size = 12.00 MiB"}, 0, 0, "", {}},
      {"unparsable size gives 0", {"load_tensors: CPU model buffer size = 1.2.3 MiB"}, 0, 0, "", {{"CPU", 0}}},
      {"surrounding spaces and CR", {"  load_tensors: offloaded 1/2 layers to GPU\r  "}, 1, 2,
       "1/2 layers offloaded to GPU", {}},
      {"unrelated lines", {"llama_model_loader: - kv   0: general.architecture str = llama", "", "   "}, 0, 0, "", {}},
  };
  // A new PlacementLog for every case, so no device, buffer or count carries over from the case
  // before.
  for (const Case& c : cases) {
    PlacementLog log;
    log.parseLoadLogLines(c.lines);
    LoadPlacement p = log.LastLoadPlacement();
    EXPECT_EQ(p.OffloadedLayers, c.offloaded) << c.name;
    EXPECT_EQ(p.TotalLayers, c.total) << c.name;
    EXPECT_EQ(p.Summary, c.summary) << c.name;
    EXPECT_EQ(p.Buffers, c.buffers) << c.name;
  }
}

TEST(LoadLogLine, VulkanDevicesAccumulateAndRename) {
  PlacementLog log;
  log.parseLoadLogLines({
      "ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0 | fp16: 1 | bf16: 0 | warp size: 32",
      "ggml_vulkan: 1 = AMD Radeon RX 7800 XT (AMD proprietary driver) | uma: 0",
  });
  // Expected names stop before the parenthesised driver text; everything after it, including the
  // '|' fields, is dropped.
  EXPECT_EQ(log.LastLoadPlacement().Devices,
            (std::vector<VulkanDevice>{{0, "NVIDIA GeForce RTX 3060"}, {1, "AMD Radeon RX 7800 XT"}}));

  // A later line for device 1 renames it, in capitals too; a new load's lines clear
  // the summary and buffers but keep the devices.
  log.parseLoadLogLines({"load_tensors: offloaded 5/9 layers to GPU", "load_tensors: Vulkan1 model buffer size = 1.00 MiB"});
  // This call holds no placement lines, yet afterwards the 5/9 summary and the Vulkan1 buffer from
  // the previous call are gone.
  log.parseLoadLogLines({"GGML_VULKAN: 1 = Other Card (x)"});
  LoadPlacement p = log.LastLoadPlacement();
  // Device 1 is replaced in place rather than appended, so the list stays at two entries and
  // device 0 keeps its name.
  EXPECT_EQ(p.Devices, (std::vector<VulkanDevice>{{0, "NVIDIA GeForce RTX 3060"}, {1, "Other Card"}}));
  EXPECT_EQ(p.Summary, "");
  EXPECT_TRUE(p.Buffers.empty());
  EXPECT_EQ(p.OffloadedLayers, 0);

  // Not at the start of the line: no device.
  log.parseLoadLogLine("x ggml_vulkan: 2 = Card (y)");
  EXPECT_EQ(log.LastLoadPlacement().Devices.size(), 2u);
}

// Each test gets its own temporary directory for the log file and one PlacementLog that is kept
// across the calls inside that test.
class LoadLogFile : public ::testing::Test {
 protected:
  std::string write(const std::string& content) {
    const auto path = (dir_ / "zelto.log").string();
    // Binary mode writes the "\r\n" unchanged, so offsets computed from string sizes match byte
    // offsets in the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testing::TempDir dir_;
  PlacementLog log_;
};

TEST_F(LoadLogFile, OffsetReaderParsesOnlyWhatWasAppended) {
  const std::string before = "ggml_vulkan: 0 = RTX A (NVIDIA)\nload_tensors: offloaded 1/1 layers to GPU\n";
  const std::string appended =
      "load_tensors: offloaded 20/33 layers to GPU\r\n"
      "load_tensors: Vulkan0 model buffer size = 100.50 MiB";  // no final line break
  const std::string path = write(before + appended);
  // Device lines are taken from the whole file, so "RTX A", which lies before the offset used
  // next, is still recorded.
  log_.RefreshVulkanDevicesFromLog(path);
  // The offset is the size of `before`, so parsing starts at the 20/33 line and the 1/1 line is
  // never seen. The trailing CR is stripped, and the last line is parsed even without a final line
  // break.
  log_.ParseLoadLogFile(path, static_cast<int64_t>(before.size()));
  LoadPlacement p = log_.LastLoadPlacement();
  EXPECT_EQ(p.Summary, "20/33 layers offloaded to GPU");
  EXPECT_EQ(p.Buffers, (std::vector<DeviceBuffer>{{"Vulkan0", 100.5}}));
  EXPECT_EQ(p.Devices, (std::vector<VulkanDevice>{{0, "RTX A"}}));
  // logFileSize reports the full file length, here before.size() + appended.size(), whatever
  // offset was parsed.
  EXPECT_EQ(logFileSize(path), static_cast<int64_t>(before.size() + appended.size()));

  // Beyond the end: nothing parsed, facts cleared, devices kept.
  log_.ParseLoadLogFile(path, 1 << 30);
  p = log_.LastLoadPlacement();
  EXPECT_EQ(p.Summary, "");
  EXPECT_TRUE(p.Buffers.empty());
  EXPECT_EQ(p.Devices.size(), 1u);
}

TEST_F(LoadLogFile, TailKeepsTheLastLines) {
  std::string content;
  for (int i = 1; i <= 500; ++i) content += "load_tensors: B" + std::to_string(i) + " model buffer size = 1.00 MiB\n";
  const std::string path = write(content);
  // With 500 lines and the default of 400, the kept lines are 101 through 500, so B101 comes
  // first.
  log_.ParseLoadLogTail(path, 0);  // below 1 means 400
  LoadPlacement p = log_.LastLoadPlacement();
  ASSERT_EQ(p.Buffers.size(), 400u);
  EXPECT_EQ(p.Buffers.front().Backend, "B101");
  EXPECT_EQ(p.Buffers.back().Backend, "B500");
  // A tail of 3 keeps only B498 to B500, and the earlier 400 buffers are replaced, not added to.
  log_.ParseLoadLogTail(path, 3);
  EXPECT_EQ(log_.LastLoadPlacement().Buffers.front().Backend, "B498");
}

TEST_F(LoadLogFile, MissingFilesAndOverlongLinesLoseNothing) {
  log_.parseLoadLogLines({"load_tensors: offloaded 2/3 layers to GPU"});
  // Missing files and a blank path are quietly skipped, and the 2/3 summary parsed before them
  // survives.
  log_.ParseLoadLogTail((dir_ / "absent.log").string(), 10);
  log_.ParseLoadLogFile((dir_ / "absent.log").string(), 0);
  log_.RefreshVulkanDevicesFromLog("   ");
  EXPECT_EQ(log_.LastLoadPlacement().Summary, "2/3 layers offloaded to GPU");
  // A file that does not exist reports a size of 0, not an error.
  EXPECT_EQ(logFileSize((dir_ / "absent.log").string()), 0);

  // Reading stops at a line over 64 KiB; lines before it count, lines after do not.
  const std::string path = write("load_tensors: offloaded 4/4 layers to GPU\n" + std::string(70000, 'x') +
                                 "\nload_tensors: A model buffer size = 1.00 MiB\n");
  // The 70000-byte line exceeds 64 KiB, so the 4/4 line before it is used and the A buffer after
  // it is never reached.
  log_.ParseLoadLogFile(path, 0);
  LoadPlacement p = log_.LastLoadPlacement();
  EXPECT_EQ(p.Summary, "4/4 layers offloaded to GPU");
  EXPECT_TRUE(p.Buffers.empty());
}

TEST(VulkanBackendIndex, Table) {
  const std::pair<const char*, int> cases[] = {
      {"Vulkan0", 0}, {"vulkan12", 12}, {"  VULKAN3 ", 3}, {"CPU_Mapped", -1}, {"Vulkan", -1},
      {"Vulkan99999999999999", -1}, {"CUDA0", -1},
  };
  // Matching ignores case and surrounding spaces but needs digits after "Vulkan". A number too
  // large for an int, a bare "Vulkan" and any other backend all give -1.
  for (const auto& [name, want] : cases) EXPECT_EQ(vulkanBackendIndex(name), want) << name;
}

}  // namespace
}  // namespace zelto::engine
