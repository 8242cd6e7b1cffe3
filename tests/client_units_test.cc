// The receiver's small services on their own: ledger keys and gap expansion,
// the guard of the target folder, name conversion, target resolution and the
// disk check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/multicast_client.h"
#include "client/relative_name.h"
#include "support/fake_platform.h"

namespace brelk::test {
namespace {

std::vector<std::pair<uint32_t, uint32_t>> Ledger(CMultiCastClient &c) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto &[key, lost] : c.m_Ledger) out.emplace_back(lost.file, lost.block);
  return out;
}

TEST(LedgerKey, TenDigitsEach) {
  EXPECT_EQ(FormatKeyNumber(0), "0000000000");
  EXPECT_EQ(FormatKeyNumber(4294967295u), "4294967295");
  EXPECT_EQ(MakeLedgerKey(3, 17), "00000000030000000017");
}

TEST(Ledger, FirstLostBlockIsTheSmallestAndTakingWalksThrough) {
  CMultiCastClient c;
  for (auto [f, b] : std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}, {2, 7}, {2, 10}, {10, 1}})
    c.AddLostBlock(f, b);
  std::vector<std::pair<uint32_t, uint32_t>> order;
  while (c.LostBlockCount() != 0) {
    LostBlock first = c.FirstLostBlock();
    order.emplace_back(first.file, first.block);
    EXPECT_TRUE(c.TakeLostBlock(first.file, first.block));
  }
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 7}, {2, 10}, {5, 0}, {10, 1}}));
  EXPECT_FALSE(c.TakeLostBlock(2, 7));
}

TEST(Ledger, GapExpansion) {
  FakePlatform fake;
  ScopedPlatform use(&fake);
  using V = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    GapRecord gap;
    V expected;
  } cases[] = {
      {{1, 5, 40, 1, 9, 40}, {{1, 6}, {1, 7}, {1, 8}}},
      {{2, 38, 40, 5, 3, 12}, {{2, 39}, {2, 40}, {3, 0}, {4, 0}, {5, 0}, {5, 1}, {5, 2}}},
      {{3, 0, 0, 2, 5, 9}, {}},                  // new file below the previous one
      {{1, 4, 9, 1, 4, 9}, {}},                  // a repeat
      {{1, 6, 9, 1, 2, 9}, {}},                  // a step back
      {{0, 0, 0, 1, 2, 5}, {{1, 0}, {1, 1}}},    // lost first blocks of the task
      {{0, 0, 0, 3, 0, 5}, {{1, 0}, {2, 0}}},    // files 1 and 2 missed whole
      {{1, 4, 4, 2, 2, 6}, {{2, 0}, {2, 1}}},    // head of a file after a complete one
  };
  for (const Case &k : cases) {
    CMultiCastClient c;
    c.ExpandGap(k.gap);
    EXPECT_EQ(Ledger(c), k.expected) << k.gap.prev_file << "," << k.gap.prev_block << " -> "
                                     << k.gap.file << "," << k.gap.block;
  }
}

TEST(RelativeName, OnlyNamesBelowTheTargetPass) {
  struct Case {
    const char *name;
    bool safe;
  } cases[] = {
      {"\\a.txt", true},           {"\\sub\\deep\\b", true},  {"\\.\\a", true},
      {"\\a..b", true},            {"\\..\\a", false},        {"\\sub\\..\\..\\x", false},
      {"\\sub\\..", false},        {"\\a/../../b", false},    {"C:\\a", false},
      {"\\a:b", false},            {"a.txt", false},          {"", false},
      {"\\...\\a", false},
  };
  for (const Case &k : cases) EXPECT_EQ(IsSafeRelativeName(k.name), k.safe) << k.name;
}

TEST(ConvertWireName, ReadsTheSendersTextWithinTheField) {
  FakePlatform fake;
  ScopedPlatform use(&fake);
  CMultiCastClient c;
  c.m_IsNT = 1;
  uint8_t field[NAME_FIELD_SIZE];
  std::memset(field, 'x', sizeof field);  // no terminator anywhere
  std::memcpy(field, "\\dir\\name.txt", 13);
  struct Case {
    int server_nt;
    uint32_t length;
    bool terminated;
    std::string expected;
  } cases[] = {
      {1, 14, true, "\\dir\\name.txt"},
      {0, 14, true, "\\dir\\name.txt"},
      {1, 0, true, ""},
      {0, 0, true, ""},
      {1, 5, true, "\\dir\\name."},                  // 2 x length bytes
      {0, 5, true, "\\dir\\"},
      {1, 0xFFFFFFFFu, false, std::string(NAME_FIELD_SIZE, 'x').replace(0, 13, "\\dir\\name.txt")},
      {0, 0xFFFFFFFFu, false, std::string(MAX_PATH, 'x').replace(0, 13, "\\dir\\name.txt")},
  };
  for (const Case &k : cases) {
    field[13] = k.terminated ? 0 : 'x';
    c.m_ServerIsNT = k.server_nt;
    EXPECT_EQ(c.ConvertWireName(NameField{field, k.length}), k.expected)
        << k.server_nt << " " << k.length;
  }
}

constexpr const char *kWinLogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

TEST(TargetPath, ResolutionAndProfileMapping) {
  struct Case {
    const char *what;
    int32_t folder;
    std::string path;
    std::optional<std::string> account;
    std::string user, domain, computer;
    SpecialFolderStatus status;
    std::string folder_path;
    std::string expected;
  } cases[] = {
      {"literal path unchanged", -1, "D:\\Incoming", "anna", "anna", "PC7", "PC7",
       SpecialFolderStatus::kOk, "", "D:\\Incoming"},
      {"desktop of the logged-on user", 0, "", "anna", "anna", "PC7", "pc7",
       SpecialFolderStatus::kOk, "Z:\\home\\anna\\Desktop", "Z:\\home\\anna\\Desktop"},
      {"service profile mapped", 0, "", "svc", "anna", "PC7", "PC7", SpecialFolderStatus::kOk,
       "C:\\Documents and Settings\\LocalService\\Desktop",
       "C:\\Documents and Settings\\anna\\Desktop"},
      {"suffixed profile replaced whole", 5, "", "bob", "anna", "PC7", "PC7",
       SpecialFolderStatus::kOk, "C:\\Profiles\\bob.WINNT\\Docs", "C:\\Profiles\\anna\\Docs"},
      {"domain appended", 5, "", "bob", "anna", "CORP", "PC7", SpecialFolderStatus::kOk,
       "C:\\Profiles\\bob\\Docs", "C:\\Profiles\\anna.CORP\\Docs"},
      {"root falls back to the common desktop", 0, "", "root", "anna", "PC7", "PC7",
       SpecialFolderStatus::kNoPath, "", "Z:\\home\\anna\\Desktop"},
      {"unknown id keeps the old target", 77, "", "anna", "anna", "PC7", "PC7",
       SpecialFolderStatus::kUnknownId, "", "Z:\\old"},
      {"other id without a path is empty", 5, "", "anna", "anna", "PC7", "PC7",
       SpecialFolderStatus::kNoPath, "", ""},
      {"host's folder kept as it is", 0, "", "root", "anna", "PC7", "PC7",
       SpecialFolderStatus::kHostFolder, "Z:\\srv\\root\\Desktop", "Z:\\srv\\root\\Desktop"},
  };
  for (const Case &k : cases) {
    FakePlatform fake;
    ScopedPlatform use(&fake);
    fake.SetAccountName(k.account);
    fake.SetComputerName(k.computer);
    fake.SetSetting(kWinLogon, "AltDefaultUserName", std::nullopt);
    fake.SetSetting(kWinLogon, "DefaultUserName", k.user);
    fake.SetSetting(kWinLogon, "AltDefaultDomainName", std::nullopt);
    fake.SetSetting(kWinLogon, "DefaultDomainName", k.domain);
    fake.SetSpecialFolder(k.folder, k.status, k.folder_path);
    fake.SetSpecialFolder(25, SpecialFolderStatus::kOk, "Z:\\home\\All Users\\Desktop");
    CMultiCastClient c;
    c.m_IsNT = 1;
    c.StoreTargetPath("Z:\\old");
    EXPECT_EQ(c.ResolveTargetPath(k.folder, k.path), 1);
    EXPECT_EQ(c.TargetPath(), k.expected) << k.what;
  }
}

TEST(TargetPath, PatternsAreTriedInOrder) {
  FakePlatform fake;
  ScopedPlatform use(&fake);
  fake.SetAccountName("svc");
  fake.SetComputerName("PC7");
  fake.SetSetting(kWinLogon, "AltDefaultUserName", "anna");
  fake.SetSetting(kWinLogon, "AltDefaultDomainName", "PC7");
  CMultiCastClient c;
  c.m_IsNT = 1;
  std::string path = "C:\\Default User\\LocalService\\Default User";
  EXPECT_EQ(c.MapProfileNames(&path), 2);
  EXPECT_EQ(path, "C:\\anna\\LocalService\\anna");
}

TEST(DiskCheck, DriveTypeAndRoom) {
  constexpr uint64_t kNeed = 1096ull * 1000;
  struct Case {
    DriveType type;
    std::optional<uint64_t> free;
    uint64_t needed;
    uint32_t expected;
  } cases[] = {
      {DriveType::kFixed, kNeed, kNeed, 1},
      {DriveType::kFixed, kNeed - 1, kNeed, 0},
      {DriveType::kFixed, std::nullopt, kNeed, 0},
      {DriveType::kRamDisk, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED},
      {DriveType::kRemote, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED},
      {DriveType::kRemovable, 1ull << 40, kNeed, ERR_TARGET_NOT_FIXED},
      // Needs of 4 GiB and more are compared whole, not cut to 32 bits.
      {DriveType::kFixed, 1ull << 32, (1ull << 32) + 1096, 0},
      {DriveType::kFixed, 5ull << 32, 1096ull * 4000000, 1},
  };
  for (const Case &k : cases) {
    FakePlatform fake;
    ScopedPlatform use(&fake);
    fake.SetDriveType(k.type);
    fake.SetFreeBytes(k.free);
    CMultiCastClient c;
    c.StoreTargetPath("Z:\\tmp");
    EXPECT_EQ(c.CheckDiskSpace(k.needed), k.expected)
        << static_cast<int>(k.type) << " " << k.needed;
  }
}

TEST(DiskCheck, TooLittleRoomTexts) {
  FakePlatform fake;
  ScopedPlatform use(&fake);
  fake.SetDriveType(DriveType::kFixed);
  fake.SetFreeBytes(100);
  CMultiCastClient c;
  c.StoreTargetPath("Z:\\tmp");
  EXPECT_EQ(c.CheckDiskSpace(1096), 0u);
  EXPECT_EQ(fake.DebugTexts(),
            (std::vector<std::string>{"\n@@ tosize  = 1096, DiskSize = 100 \n",
                                      "\nBrelk-----No free space to write file!\n"}));
}

}  // namespace
}  // namespace brelk::test
