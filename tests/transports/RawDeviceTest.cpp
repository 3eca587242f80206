// The raw device: its SCSI command blocks through a disk of the test's own, and its file paths on
// real files and on a real loop device (where SG_IO is refused, the real failure path).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "CVKeyMgr/DeviceSD/CRawDevice.h"
#include "FakeScsi.h"
#include "TransportTestSupport.h"
#include "support/TestEnvironment.h"

using transporttest::Bytes;
using transporttest::FakeScsi;
using transporttest::Hex;
using transporttest::VirtualClock;

namespace {

// A file of zeros, so bytes that a test writes stand out from the rest. A file left by an earlier
// run is cut to nothing first.
std::string MakeFile(const std::string& name, size_t size) {
  const std::string path = testsupport::RunFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes(size, '\0');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A loop device over a file of the run, detached at the end; empty when none can be made here.
class LoopDevice {
 public:
  // losetup picks a free device and prints its node. On failure it prints nothing to the pipe, so
  // m_node stays empty, which the test checks and the destructor relies on.
  explicit LoopDevice(const std::string& file) {
    const std::string cmd = "losetup -f --show " + file + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof(line), p) != nullptr) m_node = line;
      pclose(p);
    }
    while (!m_node.empty() && (m_node.back() == '\n' || m_node.back() == ' ')) m_node.pop_back();
  }
  ~LoopDevice() {
    if (!m_node.empty()) std::system(("losetup -d " + m_node + " 2>/dev/null").c_str());
  }
  const std::string& Node() const { return m_node; }
  // The bare name that OpenDevice takes, such as loop7 for /dev/loop7.
  std::string Name() const { return m_node.substr(m_node.rfind('/') + 1); }

 private:
  std::string m_node;
};

}  // namespace

// FakeScsi takes over the SCSI port while it lives, so sector commands work on scsi.disk and the
// command blocks can be read from scsi.calls.
TEST(RawDevice, CommandBlocksOfTheSectorCommands) {
  auto card = transporttest::NewCard();
  FakeScsi scsi(*card);
  scsi.disk.assign(128 * 512, 0);
  CRawDevice raw;
  DWORD last = 0, block = 0;
  EXPECT_EQ(raw.ReadCapacity(&last, &block), CV_RAW_NOT_OPEN);
  EXPECT_TRUE(scsi.calls.empty());
  // The file is only there to give the device an open handle; its 512 bytes are not the disk the
  // commands see.
  ASSERT_EQ(raw.OpenFile(MakeFile("raw-cdb", 512).c_str()), CV_RAW_OK);

  ASSERT_EQ(raw.ReadCapacity(&last, &block), CV_RAW_OK);
  // 128 sectors, counted from 0.
  EXPECT_EQ(last, 127u);
  EXPECT_EQ(block, 512u);
  EXPECT_EQ(scsi.calls.back().cdb, Hex("25 000000000000000000"));
  EXPECT_EQ(scsi.calls.back().timeoutMs, 40000u);
  EXPECT_EQ(scsi.calls.back().senseLen, 32);

  Bytes data(4096, 0x5A);
  DWORD moved = 0;
  ASSERT_EQ(raw.WriteSectors(data.data(), 4096, 100, &moved), CV_RAW_OK);
  // Sector 100 is 0x64 and 4096 bytes are 8 sectors; both fields are big-endian.
  EXPECT_EQ(scsi.calls.back().cdb, Hex("2A 00 00000064 00 0008 00"));
  EXPECT_EQ(scsi.calls.back().direction, CV_SCSI_DATA_OUT);
  Bytes back(4096, 0);
  ASSERT_EQ(raw.ReadSectors(back.data(), 4096, 100, &moved), CV_RAW_OK);
  EXPECT_EQ(scsi.calls.back().cdb, Hex("28 00 00000064 00 0008 00"));
  EXPECT_EQ(moved, 4096u);
  EXPECT_EQ(back, data);

  // Lengths that are not whole sectors, short transfers and a failed command.
  const size_t calls = scsi.calls.size();
  // 1000 is no multiple of 512, and the block can only state whole sectors.
  EXPECT_EQ(raw.ReadSectors(back.data(), 1000, 0, &moved), CV_RAW_IO_FAILED);
  EXPECT_EQ(scsi.calls.size(), calls) << "refused before the call";
  // The read now moves 3584 of 4096 bytes and the capacity command 0 of 8. Both report success at
  // the port, so the device itself must compare the counts.
  scsi.shortBy = 512;
  EXPECT_EQ(raw.ReadSectors(back.data(), 4096, 0, &moved), CV_RAW_IO_FAILED);
  EXPECT_EQ(raw.ReadCapacity(&last, &block), CV_RAW_IO_FAILED);
  scsi.shortBy = 0;
  // One entry, used up by the next call.
  scsi.callErrors = {ERROR_IO_DEVICE};
  EXPECT_EQ(raw.WriteSectors(data.data(), 512, 0, &moved), CV_RAW_IO_FAILED);

  // Any command block up to 16 bytes; a longer one never reaches the port.
  BYTE inquiry[36];
  const Bytes cdb16(16, 0);
  // The fake disk does not know command 00 and answers with a check condition, so the result is
  // left unchecked: only the recorded request counts.
  raw.ScsiCommand(cdb16.data(), 16, inquiry, sizeof(inquiry), &moved, true);
  EXPECT_EQ(scsi.calls.back().cdb.size(), 16u);
  EXPECT_EQ(scsi.calls.back().timeoutMs, 120000u);
  const Bytes cdb17(17, 0);
  const size_t before = scsi.calls.size();
  EXPECT_EQ(raw.ScsiCommand(cdb17.data(), 17, inquiry, sizeof(inquiry), &moved, true), CV_RAW_IO_FAILED);
  EXPECT_EQ(scsi.calls.size(), before);

  // Closed: ScsiCommand says so; ScsiCommand10 tries and fails.
  raw.Close();
  EXPECT_EQ(raw.ScsiCommand(cdb16.data(), 10, inquiry, sizeof(inquiry), &moved, true), CV_RAW_NOT_OPEN);
  EXPECT_EQ(raw.ScsiCommand10(cdb16.data(), inquiry, sizeof(inquiry), &moved, true), CV_RAW_IO_FAILED);
}

TEST(RawDevice, ByteHelpers) {
  BYTE out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The low bytes are written, highest first: a width of 2 takes 5678 from 12345678 and leaves the
  // bytes after it alone.
  CRawDevice::UIntToBytes(out, 2, 0x12345678);
  EXPECT_EQ(Bytes(out, out + 4), Hex("5678EEEE"));
  CRawDevice::UIntToBytes(out, 4, 0x12345678);
  EXPECT_EQ(Bytes(out, out + 4), Hex("12345678"));
  // A width of 3 writes nothing. Had it stored zeros, the check below would find AB000078 instead
  // of AB345678.
  CRawDevice::UIntToBytes(out, 3, 0);
  CRawDevice::UIntToBytes(out, 1, 0xAB);
  EXPECT_EQ(Bytes(out, out + 4), Hex("AB345678"));
  EXPECT_EQ(CRawDevice::BytesToUInt32(out), 0xAB345678u);
}

// The two calls count differently: WriteAt takes a sector number, ReadAt a byte offset. Sector 3
// therefore reads back at 3 * 512 = 1536.
TEST(RawDevice, FilesAreReadByByteOffsetAndWrittenBySector) {
  CRawDevice raw;
  EXPECT_EQ(raw.OpenFile((testsupport::RunFolder() + "/no-such-file").c_str()), CV_RAW_NOT_FOUND);
  EXPECT_EQ(raw.OpenFile(testsupport::RunFolder().c_str()), CV_RAW_OPEN_FAILED) << "a folder";
  const std::string path = MakeFile("raw-file", 8192);
  ASSERT_EQ(raw.OpenFile(path.c_str()), CV_RAW_OK);
  EXPECT_TRUE(raw.IsOpen());
  EXPECT_EQ(raw.SectorSize(), 512u);

  const Bytes data(512, 0xA5);
  DWORD done = 0;
  ASSERT_EQ(raw.WriteAt(data.data(), 512, 3, &done), CV_RAW_OK);
  Bytes back(512, 0);
  ASSERT_EQ(raw.ReadAt(back.data(), 512, 3 * 512, &done), CV_RAW_OK);
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(back, data);
  // One byte earlier, the read starts with the last zero of sector 2, so ReadAt needs no aligned
  // offset on a file.
  ASSERT_EQ(raw.ReadAt(back.data(), 512, 3 * 512 - 1, &done), CV_RAW_OK);
  EXPECT_EQ(back[0], 0x00);
  EXPECT_EQ(back[1], 0xA5);

  // A sector number past the 4 GiB of 32-bit byte offsets (a sparse file).
  const DWORD sector = 0x00800001;
  // 0x00800001 * 512 is 4 GiB + 512. In 32 bits it would wrap to 512, overwrite sector 1 and leave
  // the file at 8192 bytes.
  ASSERT_EQ(raw.WriteAt(data.data(), 512, sector, &done), CV_RAW_OK);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file must end right after that sector, at 4 GiB + 1024.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), (static_cast<uint64_t>(sector) + 1) * 512);
  raw.Close();
  EXPECT_FALSE(raw.IsOpen());
  // Closed, both calls answer with the general I/O failure and not with CV_RAW_NOT_OPEN, unlike
  // ReadCapacity.
  EXPECT_EQ(raw.ReadAt(back.data(), 512, 0, &done), CV_RAW_IO_FAILED);
  EXPECT_EQ(raw.WriteAt(data.data(), 512, 0, &done), CV_RAW_IO_FAILED);
  unlink(path.c_str());
}

TEST(RawDevice, LoopDeviceOpenIoAndTheRefusedPassThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root here";
  if (access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this system has no loop devices (/dev/loop-control)";
  const std::string file = MakeFile("raw-loop", 64 * 512);
  // Declared before raw, so it is destroyed after it and the device is detached last.
  LoopDevice loop(file);
  ASSERT_FALSE(loop.Node().empty()) << "losetup could not set up a loop device over " << file;

  CRawDevice raw;
  EXPECT_EQ(raw.OpenDevice("no-such-device-here"), CV_RAW_NOT_FOUND);
  ASSERT_EQ(raw.OpenDevice(loop.Name().c_str()), CV_RAW_OK) << loop.Node();
  // The device is opened by its bare name, but Path reports it in the Windows form.
  EXPECT_EQ(raw.Path(), "\\\\.\\" + loop.Name());
  const Bytes data(1024, 0x3C);
  DWORD done = 0;
  // Two sectors from sector 10 on, read back at byte 5120.
  ASSERT_EQ(raw.WriteAt(data.data(), 1024, 10, &done), CV_RAW_OK);
  Bytes back(1024, 0);
  ASSERT_EQ(raw.ReadAt(back.data(), 1024, 10 * 512, &done), CV_RAW_OK);
  EXPECT_EQ(back, data);
  // The loop driver is no SCSI device: the pass-through is refused.
  DWORD last = 0, block = 0;
  EXPECT_EQ(raw.ReadCapacity(&last, &block), CV_RAW_IO_FAILED);
  EXPECT_EQ(raw.ReadSectors(back.data(), 1024, 0, &done), CV_RAW_IO_FAILED);
  // Must come before the exclusive open below, which would fail while another exclusive handle is
  // held.
  raw.Close();

  // A device held exclusively by another: eight tries, 500 ms apart.
  const int holder = open(loop.Node().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Records the waits of the retry loop, so the test can check them.
  VirtualClock clock;
  EXPECT_EQ(raw.OpenDevice(loop.Name().c_str()), CV_RAW_OPEN_FAILED);
  // Eight tries have seven waits between them, 3.5 seconds in all; none follows the last try.
  EXPECT_EQ(clock.sleeps, std::vector<DWORD>(7, 500));
  close(holder);
  // Emptied so that the check below shows the first try succeeded without a wait.
  clock.sleeps.clear();
  EXPECT_EQ(raw.OpenDevice(loop.Name().c_str()), CV_RAW_OK);
  EXPECT_TRUE(clock.sleeps.empty());
}
