// The platform facades of the transports on this system: the drive table with sysfs and statvfs,
// unbuffered files, the HID report-descriptor parser, and the names built from a sysfs tree of the
// test's own, opened for real (a plain file is neither a hidraw nor a SCSI device: the real
// failure paths).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/DriveTable.h"
#include "CVPlatform/HidRaw.h"
#include "CVPlatform/ScsiPassThrough.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/UnbufferedFile.h"
#include "CVPlatform/WinBase.h"
#include "TransportTestSupport.h"
#include "support/TestEnvironment.h"

using transporttest::Bytes;
using transporttest::Hex;
namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders too, so a sysfs attribute takes one call. The temporary stream
// closes at the end of its statement, so the text can be read by the next line of a test.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A folder of the run, emptied.
std::string Folder(const std::string& name) {
  const std::string path = testsupport::RunFolder() + "/" + name;
  // What an earlier run left here would change the results: an old link makes
  // create_directory_symlink throw, and an old file name could win a lookup.
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

// Settings changed for one test and put back after it.
class SettingScope {
 public:
  SettingScope(const char* name, const std::string& value) : m_name(name) {
    cvplatform::SetSetting(name, value.c_str());
  }
  ~SettingScope() { cvplatform::SetSetting(m_name, nullptr); }

 private:
  // The caller's pointer, not a copy: the string must outlive the scope, as the literals used here
  // do.
  const char* m_name;
};

}  // namespace

// The table mixes good and bad entries, and a sysfs tree of the test's own is built up step by
// step, so the order of the drive type checks matters: each relies on the files written just
// before it.
TEST(DriveTable, LettersTypesSizesAndPaths) {
  const std::string a = Folder("drive-a"), b = Folder("drive-b"), c = Folder("drive-c");
  const std::string sys = Folder("sysfs-drives");
  WriteText(a + "/PLACEHOLDER.KEY", "x");
  fs::create_directories(a + "/Sub");
  // Blanks around an entry and a lower-case letter are accepted. H has no absolute path and 1 is
  // no letter, so neither is listed; K is listed although its folder is missing.
  SettingScope table("DriveTable",
                     "e=" + a + " ; F=" + b + ",removable;G=" + c + ",fixed;H=relative;1=/x;K=" + a + "/missing");
  SettingScope root("DeviceSysfsRoot", sys);

  char list[64];
  EXPECT_EQ(CVGetLogicalDriveStringsA(0, nullptr), 17u);
  ASSERT_EQ(CVGetLogicalDriveStringsA(sizeof(list), list), 16u);
  // The length is given because the text has nulls inside it; without it the comparison would stop
  // after the first root.
  EXPECT_EQ(std::string(list, 17), std::string("E:\\\0F:\\\0G:\\\0K:\\\0\0", 17));

  // E: lives on the block device of the run folder: sysfs says whether it is removable, first on
  // the device itself, then on the disk of the partition.
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // sysfs lists block devices by major and minor number, so the entry must carry the real numbers
  // of the device that holds the folder.
  const std::string dev =
      sys + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  EXPECT_EQ(CVGetDriveTypeA("E:\\"), DRIVE_FIXED) << "no sysfs entry";
  WriteText(sys + "/block/sdz/removable", "1\n");
  fs::create_directories(sys + "/block/sdz/sdz1");
  fs::create_directories(fs::path(dev).parent_path());
  // The link leads to the partition sdz1, which has no removable file yet. The answer must come
  // from its parent folder sdz, where the flag is 1.
  fs::create_directory_symlink(sys + "/block/sdz/sdz1", dev);
  EXPECT_EQ(CVGetDriveTypeA("E:"), DRIVE_REMOVABLE) << "the disk of the partition";
  // The disk still says 1, so a fixed drive here proves that the partition's own 0 is read before
  // it.
  WriteText(sys + "/block/sdz/sdz1/removable", "0\n");
  EXPECT_EQ(CVGetDriveTypeA("E:"), DRIVE_FIXED) << "the device's own flag first";
  // F and G have their type from the table. F's folder lies under the same run folder as E's,
  // which sysfs now calls fixed, so the removable answer can only be the table's word.
  EXPECT_EQ(CVGetDriveTypeA("F:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(CVGetDriveTypeA("G:\\"), DRIVE_FIXED);
  // Three ways to have no root: a listed folder that does not exist, a letter that is not in the
  // table, and a malformed root.
  EXPECT_EQ(CVGetDriveTypeA("K:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(CVGetDriveTypeA("Z:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(CVGetDriveTypeA("E:x"), DRIVE_NO_ROOT_DIR);

  uint64_t total = 0;
  ASSERT_TRUE(CVGetDriveTotalBytes("E:\\", &total));
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(a.c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize, not of f_bsize; the two can differ.
  EXPECT_EQ(total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_FALSE(CVGetDriveTotalBytes("Z:\\", &total));

  // Names are matched without regard to case, the exact one first.
  char local[512];
  ASSERT_TRUE(CVTranslateDrivePath("E:\\PlaceHolder.key", local, sizeof(local)));
  EXPECT_EQ(std::string(local), a + "/PLACEHOLDER.KEY");
  // Forward slashes and a lower-case drive letter work too. Sub is found despite its case, while
  // new.txt does not exist and keeps the spelling given, so a new file can be created under it.
  ASSERT_TRUE(CVTranslateDrivePath("e:/sub/new.txt", local, sizeof(local)));
  EXPECT_EQ(std::string(local), a + "/Sub/new.txt");
  // Now two files differ only in case, and the exact spelling must win over the one found before.
  WriteText(a + "/PlaceHolder.key", "y");
  ASSERT_TRUE(CVTranslateDrivePath("E:\\PlaceHolder.key", local, sizeof(local)));
  EXPECT_EQ(std::string(local), a + "/PlaceHolder.key");
  // The first step up returns from Sub to the drive's root and the second would leave it, so the
  // path is refused.
  EXPECT_FALSE(CVTranslateDrivePath("E:\\Sub\\..\\..\\etc", local, sizeof(local)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(CVTranslateDrivePath("Q:\\x", local, sizeof(local)));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Four bytes cannot hold the translated path: the call fails and does not hand out a shortened
  // one.
  EXPECT_FALSE(CVTranslateDrivePath("E:\\PlaceHolder.key", local, 4));
}

// The file is eight sectors of 'z'. One sector is read, another is overwritten, and then each
// alignment rule is broken on its own, so a refusal can be put down to that rule.
TEST(UnbufferedFile, SectorAlignedTransfersOnly) {
  const std::string path = Folder("unbuffered") + "/file";
  WriteText(path, std::string(4096, 'z'));
  int fd = -1;
  EXPECT_EQ(CVFileOpen((path + ".missing").c_str(), CV_FILE_READ, &fd), ERROR_FILE_NOT_FOUND);
  // A failed open leaves the descriptor as it was.
  EXPECT_EQ(fd, -1);
  const DWORD err = CVFileOpen(path.c_str(), CV_FILE_READ | CV_FILE_WRITE | CV_FILE_NO_BUFFERING, &fd);
  // Some file systems refuse unbuffered opens outright. That says nothing about the facade, so the
  // test is skipped rather than failed.
  if (err == ERROR_INVALID_PARAMETER) GTEST_SKIP() << "the run folder's file system has no unbuffered I/O";
  ASSERT_EQ(err, ERROR_SUCCESS);
  // Unbuffered I/O needs an aligned address as well. 1024 bytes leave room for the misaligned
  // 512-byte read at buf + 1 further down.
  BYTE* buf = static_cast<BYTE*>(CVAllocAligned(1024));
  ASSERT_NE(buf, nullptr);
  DWORD done = 0;
  ASSERT_EQ(CVFileReadAt(fd, 512, buf, 512, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(buf[0], 'z');
  // 0x42 is 'B', which the last check looks for in the file.
  std::memset(buf, 0x42, 512);
  ASSERT_EQ(CVFileWriteAt(fd, 1024, buf, 512, &done), ERROR_SUCCESS);
  EXPECT_EQ(CVFileReadAt(fd, 100, buf, 512, &done), ERROR_INVALID_PARAMETER) << "offset";
  EXPECT_EQ(CVFileReadAt(fd, 512, buf, 100, &done), ERROR_INVALID_PARAMETER) << "length";
  EXPECT_EQ(CVFileReadAt(fd, 512, buf + 1, 512, &done), ERROR_INVALID_PARAMETER) << "buffer";
  EXPECT_EQ(CVFileWriteAt(fd, 1000, buf, 512, &done), ERROR_INVALID_PARAMETER);
  // The offset is 2 to the power of 63, a multiple of 512, so alignment is not what refuses it: as
  // a signed 64-bit offset it is negative.
  EXPECT_EQ(CVFileReadAt(fd, 0x8000000000000000ull, buf, 512, &done), ERROR_NEGATIVE_SEEK);
  // Offset 4096 is exactly the file's size: a read there succeeds with no bytes, and callers must
  // look at the count to notice the end.
  ASSERT_EQ(CVFileReadAt(fd, 4096, buf, 512, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 0u) << "at the end";
  uint64_t size = 0;
  ASSERT_EQ(CVFileSize(fd, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4096u);
  CVFileClose(fd);
  CVFreeAligned(buf);
  // Read back through an ordinary stream, so the check does not depend on the facade's own read.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(1024, 512), std::string(512, 'B'));
}

// Each descriptor is hex text and the expected lengths are in bytes. A kind of report that occurs
// counts one byte more for the report ID, even when the descriptor declares no IDs; a kind that
// does not occur stays 0.
TEST(HidReportDescriptor, LengthsOfEachKind) {
  struct Case {
    const char* what;
    // In the first case 960801 sets a count of 0x0108, which is 264 fields of 8 bits, so 264 + 1 =
    // 265. With report IDs, 8 fields of 8 bits give 8 + 1 = 9, and 3 fields of 4 bits are 12 bits,
    // rounded up to 2 + 1 = 3; the longer one is 9.
    const char* desc;
    bool ok;
    // In the push and pop case, 16 fields of 16 bits are 32 bytes; the pop brings back the 8-bit
    // size for another 16 bytes, and 32 + 16 + 1 = 49.
    WORD in, out, feature;
  } cases[] = {
      // Vendor page, no report IDs, 8-bit fields: 264 bytes in and out.
      {"interrupt", "06A0FF 0901 A101 1500 26FF00 7508 960801 0902 8102 960801 0903 9102 C0", true, 265, 265, 0},
      {"feature only", "06A0FF 0901 A101 7508 954000 0904 B102 C0", true, 0, 0, 65},
      // Two feature reports by ID: the longer counts; 4-bit fields round up.
      {"report IDs", "06A0FF 0901 A101 8501 7508 9508 B102 8502 7504 9503 B102 C0", true, 0, 0, 9},
      {"push and pop", "7508 9510 A4 7510 8102 B4 8102", true, 49, 0, 0},
      {"long item skipped", "FE0300AABBCC 7508 9502 8102", true, 3, 0, 0},
      {"empty", "", true, 0, 0, 0},
      {"truncated item", "7508 9502 8102 2601", false, 0, 0, 0},
      {"pop without push", "B4", false, 0, 0, 0},
      {"truncated long item", "FE0500AA", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes desc = Hex(c.desc);
    // Starts at 1 so that an expected 0 shows the parser wrote the field.
    CVHID_CAPS caps{1, 1, 1};
    ASSERT_EQ(cvplatform::HidParseReportLengths(desc.data(), desc.size(), &caps), c.ok);
    // After a refused descriptor the lengths are not looked at; the zeros in those rows are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(caps.InputReportByteLength, c.in);
    EXPECT_EQ(caps.OutputReportByteLength, c.out);
    EXPECT_EQ(caps.FeatureReportByteLength, c.feature);
  }
}

// Builds a small sysfs tree, checks the names and nodes made from it, and then takes the same
// names through IDevice. Both roots must be set before the first enumeration, or the real system's
// devices would be listed.
TEST(SysfsDevices, HidAndMassStorageNamesOpenedForReal) {
  const std::string sys = Folder("sysfs-devices"), dev = Folder("dev-nodes");
  SettingScope root("DeviceSysfsRoot", sys);
  SettingScope nodes("DeviceNodeRoot", dev);
  // Two hidraw nodes, one of the product.
  fs::create_directories(sys + "/devices/usb1/1-1/1-1:1.0/0003:1015:7A3E.0004");
  // No attribute files are written for the hidraw devices, so the vendor and product IDs can only
  // come from the name of the folder the link leads to.
  fs::create_directories(sys + "/devices/usb1/1-2/1-2:1.0/0003:046D:C077.0001");
  fs::create_directories(sys + "/class/hidraw/hidraw3");
  fs::create_directories(sys + "/class/hidraw/hidraw1");
  fs::create_directory_symlink(sys + "/devices/usb1/1-1/1-1:1.0/0003:1015:7A3E.0004",
                               sys + "/class/hidraw/hidraw3/device");
  fs::create_directory_symlink(sys + "/devices/usb1/1-2/1-2:1.0/0003:046D:C077.0001",
                               sys + "/class/hidraw/hidraw1/device");
  // A CD-ROM and a disk of the product on USB, a disk of the product's name and one of another
  // maker on SATA, and a partition.
  const auto scsi = [&](const std::string& block, const std::string& bus, int type, const char* vendor,
                        const char* model) {
    // The bus is part of the real path behind the device link, and it alone tells sdb from sdc,
    // whose attributes are the same.
    const std::string device = sys + "/devices/pci0000:00/" + bus + "/" + block;
    // The SCSI device type: 5 is a CD-ROM, 0 a disk.
    WriteText(device + "/type", std::to_string(type) + "\n");
    WriteText(device + "/vendor", std::string(vendor) + "\n");
    WriteText(device + "/model", std::string(model) + "\n");
    WriteText(device + "/rev", "1.00\n");
    fs::create_directories(sys + "/class/block/" + block);
    fs::create_directory_symlink(device, sys + "/class/block/" + block + "/device");
  };
  // The model is padded with blanks, as SCSI inquiry fields are; the name expected below has none
  // at its end.
  scsi("sr0", "usb1/1-1/1-1:1.0/host2/target2:0:0", 5, "Calvorin", "Calvorin Key    ");
  scsi("sdb", "usb2/2-1/2-1:1.0/host3/target3:0:0", 0, "Calvorin", "USB Key");
  scsi("sda", "ata1/host0/target0:0:0", 0, "ATA", "Some Disk");
  scsi("sdc", "ata2/host1/target1:0:0", 0, "Calvorin", "USB Key");
  // A partition has no device link of its own and must not show up among the disks.
  fs::create_directories(sys + "/class/block/sdb1");

  std::vector<std::string> names;
  ASSERT_EQ(cvplatform::HidEnumerate(&names), ERROR_SUCCESS);
  ASSERT_EQ(names.size(), 2u);
  // hidraw1 comes first although hidraw3 was created before it: the names are in the order of
  // their nodes. The IDs appear in lower case.
  EXPECT_EQ(names[0], "\\\\?\\hid#vid_046d&pid_c077#hidraw1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(names[1], "\\\\?\\hid#vid_1015&pid_7a3e#hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  std::string node;
  ASSERT_TRUE(cvplatform::HidNodeOfName(names[1].c_str(), &node));
  // The part between the second and third # is the node's name, looked up under DeviceNodeRoot.
  EXPECT_EQ(node, dev + "/hidraw3");
  EXPECT_FALSE(cvplatform::HidNodeOfName("\\\\?\\hid#vid_1015&pid_7a3e#hidrawX#", &node));
  ASSERT_EQ(cvplatform::ScsiEnumerate(CV_SCSI_KIND_CDROM, &names), ERROR_SUCCESS);
  // The vector still held the two HID names, so a size of 1 also shows that the list is replaced,
  // not added to.
  ASSERT_EQ(names.size(), 1u);
  // Blanks inside the model become underscores and those at its end are dropped. CD-ROMs carry a
  // different interface GUID from disks, 53f56308 instead of 53f56307.
  EXPECT_EQ(names[0],
            "\\\\?\\usbstor#cdrom&ven_Calvorin&prod_Calvorin_Key&rev_1.00#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
  ASSERT_EQ(cvplatform::ScsiEnumerate(CV_SCSI_KIND_DISK, &names), ERROR_SUCCESS);
  ASSERT_EQ(names.size(), 3u);
  // Disks off the USB bus are not named as USB mass storage.
  EXPECT_EQ(names[0], "\\\\?\\scsi#disk&ven_ATA&prod_Some_Disk&rev_1.00#sda#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(names[1],
            "\\\\?\\usbstor#disk&ven_Calvorin&prod_USB_Key&rev_1.00#sdb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(names[2], "\\\\?\\scsi#disk&ven_Calvorin&prod_USB_Key&rev_1.00#sdc#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  ASSERT_TRUE(cvplatform::ScsiNodeOfName(names[1].c_str(), &node));
  EXPECT_EQ(node, dev + "/sdb");
  // A node part with a path in it is refused, so a name cannot lead out of the node folder.
  EXPECT_FALSE(cvplatform::ScsiNodeOfName("\\\\?\\usbstor#cdrom&x#../etc#{g}", &node));

  // Through the device layer: the patterns keep the product's devices.
  char all[24][CV_MAX_DEV_NAME];
  DWORD count = 0;
  // Six devices are in the tree. The other maker's HID device and SATA disk match no pattern,
  // which leaves four: the disks first, then the CD-ROM, then the HID token. The indexes into the
  // list below rely on this order.
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_HID | CV_DEV_TYPE_UDISK | CV_DEV_TYPE_UCDROM, nullptr, all, 24, &count),
            CVR_OK);
  ASSERT_EQ(count, 4u);
  EXPECT_NE(std::strstr(all[0], "usbstor#disk&ven_Calvorin&prod_USB_Key"), nullptr);
  EXPECT_NE(std::strstr(all[1], "scsi#disk&ven_Calvorin&prod_USB_Key"), nullptr);
  EXPECT_NE(std::strstr(all[2], "#sr0#"), nullptr);
  EXPECT_NE(std::strstr(all[3], "pid_7a3e"), nullptr);

  // Plain files stand in for the nodes: they open, and then refuse the device calls.
  WriteText(dev + "/hidraw3", "");
  WriteText(dev + "/sr0", "");
  IDevice* pDevice = nullptr;
  // Creating a HID device already asks for its report descriptor, which a plain file cannot give.
  // The CD-ROM is only opened at this point, so its failure shows up later, with the first APDU.
  EXPECT_EQ(IDevice::CreateIDevice(all[3], 1, &pDevice), CVR_DEVICE_UNREACHABLE) << "no report descriptor";
  ASSERT_EQ(IDevice::CreateIDevice(all[2], 1, &pDevice), CVR_OK);
  DWORD type = 0;
  EXPECT_EQ(pDevice->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_UCDROM);
  const Bytes apdu = Hex("803200000E");
  BYTE buf[64];
  DWORD len = sizeof(buf);
  EXPECT_EQ(pDevice->SendAPDU(apdu.data(), 5, buf, &len), CVR_DEVICE_UNREACHABLE) << "SG_IO on a plain file";
  pDevice->Release();
  // Without its node the same name cannot even be opened.
  fs::remove(dev + "/sr0");
  EXPECT_EQ(IDevice::CreateIDevice(all[2], 1, &pDevice), CVR_DEVICE_UNREACHABLE);
  // The disk off the USB bus is of no USB mass-storage type.
  WriteText(dev + "/sdc", "");
  ASSERT_EQ(IDevice::CreateIDevice(all[1], 1, &pDevice), CVR_OK);
  // A value that is no type, so the 0 below must have been written by GetDevType.
  type = 99;
  EXPECT_EQ(pDevice->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, 0u);
  pDevice->Release();
}
