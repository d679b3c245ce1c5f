/*
 * Runs the account store against real files in a temporary folder and checks both the returned
 * rows and the bytes left on disk. The fixture gives each test an empty folder and a fresh key
 * pair; a test writes the live file itself, opens a store on it and then adds, completes,
 * switches, renames or removes accounts. Most expectations follow one path: a pending entry with a
 * key file becomes a claimed one with a saved configuration, which can then replace the live file.
 * Failures are produced by damaging files directly or by a scoped hook that takes the place of the
 * rename step.
 */
#include "internal/accounts/accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/rename_testing.hpp"

namespace rodiravo::accounts {
namespace {

namespace fs = std::filesystem;

// Builds configuration text around a private key, which is passed through unchecked so that tests
// can supply an unusable one. An empty address leaves the address list at its default; any other
// value must parse as a prefix, since the result is dereferenced at once.
std::string liveJSON(const std::string& privateKey, const std::string& address) {
  config::Config c;
  c.PrivateKey = privateKey;
  c.Server.PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  c.Server.Endpoint = "192.0.2.1";
  if (!address.empty()) c.Interface.Addresses = config::List<base::netip::Prefix>{*base::netip::ParsePrefix(address)};
  return *config::MarshalJSON(c);
}

// The process id and test name in the folder name keep tests run in parallel processes apart. The
// key pair exists only in memory until a test calls writeLive, so a test can also start with no
// live file or a bad one.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    dir_ = fs::temp_directory_path() / ("accounts_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since a leftover
    // index would change the row counts and default names.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    configPath_ = (dir_ / "config.conf").string();
    auto kp = newKeyPair();
    ASSERT_TRUE(kp);
    livePriv_ = kp->first;
    livePub_ = kp->second;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An error value converts to true, so ASSERT_FALSE means the write succeeded.
  void writeLive(const std::string& bytes) { ASSERT_FALSE(base::WriteFile(configPath_, bytes, 0600)); }
  // An unreadable file yields a marker text, so a comparison fails with a visible reason.
  std::string read(const std::string& p) const { return base::ReadFile(p).value_or("<missing>"); }
  // As the store names its files: its folder, "/" and the name.
  std::string acc(const std::string& name) const { return (dir_ / "accounts").string() + "/" + name; }
#if !defined(_WIN32)
  // Keeps only the nine permission bits; st_mode also carries the file type.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
#endif
  // Adds an account and completes it with a configuration of its own key.
  Account addClaimed(Store& s, const std::string& name, const std::string& address) {
    auto added = s.Add(name, "https://console.test", nullptr);
    EXPECT_TRUE(added) << added.error().Text();
    // The configuration must carry the private key that Add made: Use refuses a saved
    // configuration whose key belongs to another account.
    auto full = config::UnmarshalJSON(liveJSON(added->first.PrivateKey, address));
    EXPECT_FALSE(s.Complete(added->first.ID, *full));
    // This is the row as Add returned it, so Pending is still true in it although the account is
    // now claimed. Use it for the id, not for the state.
    return added->second;
  }

  fs::path dir_;
  std::string configPath_;
  std::string livePriv_, livePub_;
};

TEST_F(AccountsTest, IDOfPublicKey) {
  EXPECT_EQ(ID("q1J3Z5bVZ0wJ6bqPk0QmMxJ5m4q0K3VyqgZb2w9QJ0Y="), "48809b1f");
  EXPECT_EQ(ID("  q1J3Z5bVZ0wJ6bqPk0QmMxJ5m4q0K3VyqgZb2w9QJ0Y=\n"), "48809b1f");
  EXPECT_EQ(publicKeyOf(livePriv_), livePub_);
  EXPECT_EQ(publicKeyOf(" " + livePriv_ + "\n"), livePub_);
  // Valid base64, but four characters give only 3 bytes where a key needs 32, so the result is
  // empty just as for text that does not decode.
  EXPECT_EQ(publicKeyOf("AAAA"), "");
  EXPECT_EQ(publicKeyOf("not base64"), "");
}

// Registration happens in the first operation, not in Open: List creates the folder, saves a copy
// of the live file and writes the index row with a default name.
TEST_F(AccountsTest, FirstListRegistersTheLiveConfiguration) {
  const std::string live = liveJSON(livePriv_, "10.9.0.5/32");
  writeLive(live);
  Store s = Open(configPath_);
  EXPECT_FALSE(fs::exists(dir_ / "accounts")) << "Open touches no file";
  auto list = s.List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const Account& a = (*list)[0];
  EXPECT_EQ(a.ID, ID(livePub_));
  EXPECT_EQ(a.Name, "Account 1");
  EXPECT_TRUE(a.Active);
  EXPECT_EQ(a.Address, "10.9.0.5");
  EXPECT_FALSE(a.Pending);
#if !defined(_WIN32)  // Windows keeps no modes
  // With the umask of 022 set by the fixture, a folder made with default modes would be 0755, so
  // 0700 shows that the store asks for the tighter mode itself.
  EXPECT_EQ(modeOf((dir_ / "accounts").string()), 0700u);
#endif
  EXPECT_EQ(read(acc(a.ID + ".conf")), live);
#if !defined(_WIN32)  // Windows keeps no modes
  EXPECT_EQ(modeOf(acc(a.ID + ".conf")), 0600u);
  EXPECT_EQ(modeOf(acc("index.json")), 0600u);
#endif

  auto idx = base::ParseJSON(read(acc("index.json")));
  ASSERT_TRUE(idx);
  const auto& e = (*idx)["accounts"][0];
  EXPECT_EQ(e["id"], a.ID);
  EXPECT_EQ(e["public_key"], livePub_);
  // Fields that are false or empty are left out of the entry instead of being written as such.
  EXPECT_FALSE(e.contains("pending"));
  EXPECT_FALSE(e.contains("server_url"));
  std::string added = e["added_at"];
  // The length and the final Z fit a UTC time in whole seconds, YYYY-MM-DDTHH:MM:SSZ: 10 + 1 + 8 +
  // 1 = 20 characters.
  EXPECT_EQ(added.size(), 20u);
  EXPECT_EQ(added.back(), 'Z');
  // Indented by two spaces.
  EXPECT_EQ(read(acc("index.json")).rfind("{\n  \"accounts\": [\n    {\n      \"id\": ", 0), 0u);

  // A second list finds it and writes nothing new.
  auto again = s.List();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

// The three inputs are a well-formed configuration whose key text is too short (16 base64
// characters hold at most 12 bytes, not 32), text that is no configuration, and an INI file with
// an undecodable key. None may stop Add or List from working; they only leave no row active.
TEST_F(AccountsTest, LiveConfigurationWithoutUsableKeyIsNotRegistered) {
  for (const std::string& bad : {liveJSON("bm90IDMyIGJ5dGVz", "10.0.0.1/32"), std::string("garbage"),
                                 std::string("[Interface]\nPrivateKey = %%%\n")}) {
    writeLive(bad);
    Store s = Open(configPath_);
    auto added = s.Add("", "", nullptr);
    ASSERT_TRUE(added);
    auto list = s.List();
    ASSERT_TRUE(list);
    for (const Account& a : *list) EXPECT_FALSE(a.Active);
    // Removing the row also empties the index for the next round, and the empty list expected at
    // the end depends on it.
    ASSERT_FALSE(s.Remove(added->first.ID));
  }
  // No live file at all.
  fs::remove(configPath_);
  auto list = Open(configPath_).List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(AccountsTest, AddMakesAPendingAccount) {
  writeLive(liveJSON(livePriv_, "10.9.0.5/32"));
  Store s = Open(configPath_);
  // Captured by the callback, to show that the link is built from the same public key that the key
  // file and the id come from.
  std::string linkedKey;
  auto first = s.Add("  Home\t\tnetwork  ", "https://console.test", [&](const std::string& pub) {
    linkedKey = pub;
    return "https://console.test/claim?k=" + pub;
  });
  ASSERT_TRUE(first) << first.error().Text();
  const PendingKey& key = first->first;
  EXPECT_EQ(key.ID, ID(key.PublicKey));
  EXPECT_EQ(publicKeyOf(key.PrivateKey), key.PublicKey);
  EXPECT_EQ(linkedKey, key.PublicKey);
  EXPECT_EQ(first->second.Name, "Home network");
  EXPECT_TRUE(first->second.Pending);
  EXPECT_FALSE(first->second.Active);
  EXPECT_EQ(first->second.ClaimURL, "https://console.test/claim?k=" + key.PublicKey);

  // The key file: compact JSON, 0600.
  const std::string keyFile = read(acc(key.ID + ".key"));
  // Compares the whole text, so both the field order and the absence of spaces are fixed here.
  EXPECT_EQ(keyFile, R"({"id":")" + key.ID + R"(","private_key":")" + key.PrivateKey + R"(","public_key":")" +
                         key.PublicKey + R"(","server_url":"https://console.test"})");
#if !defined(_WIN32)  // Windows keeps no modes
  EXPECT_EQ(modeOf(acc(key.ID + ".key")), 0600u);
#endif

  // A blank name on an index of two entries gives "Account 3".
  auto second = s.Add(" \t", "", nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second.Name, "Account 3");

  auto list = s.List();
  ASSERT_TRUE(list);
  // Rows keep the order of the index: the live configuration was registered during the first Add,
  // ahead of the entry being added, so it is row 0.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].Active);
  EXPECT_EQ((*list)[1].ClaimURL, first->second.ClaimURL);
  EXPECT_EQ((*list)[1].Address, "") << "a pending entry has no address";
  EXPECT_TRUE((*list)[1].Pending);

  auto pending = s.Pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].PrivateKey, key.PrivateKey);
  EXPECT_EQ((*pending)[0].ServerURL, "https://console.test");

  // Broken or missing key files are skipped silently.
  ASSERT_FALSE(base::WriteFile(acc(key.ID + ".key"), "{broken", 0600));
  fs::remove(acc(second->first.ID + ".key"));
  // The same store object is asked again and sees the damage, because key files are read on each
  // call and not cached.
  pending = s.Pending();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

// Runs of white space become one space, the ends are trimmed, invalid UTF-8 bytes are dropped
// without a replacement character, and the result is at most 48 bytes long.
TEST_F(AccountsTest, CleanName) {
  struct Case {
    std::string in, want;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // The limit counts bytes, not characters: 45 letters plus the 3-byte sign make exactly 48 and
  // stay whole, while 47 plus 3 would be 50.
  const Case cases[] = {
      {"  a\t\tb  c \n", "a b c"},
      {"plain", "plain"},
      {"bad\xFF\xFEutf8", "badutf8"},
      {std::string(60, 'x'), std::string(48, 'x')},
      // 47 ASCII bytes and a 3-byte character: the cut at 48 breaks it, so it goes.
      {std::string(47, 'y') + euro + "zz", std::string(47, 'y')},
      {std::string(45, 'y') + euro + "zz", std::string(45, 'y') + euro},
      {"\t \n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << c.in;
}

TEST_F(AccountsTest, CompleteUseAndSwitchBack) {
  const std::string live = liveJSON(livePriv_, "10.9.0.5/32");
  writeLive(live);
  Store s = Open(configPath_);
  auto added = s.Add("Work", "https://console.test", [](const std::string&) { return std::string("link"); });
  ASSERT_TRUE(added);
  const std::string id = added->first.ID;

  // Not claimed yet.
  EXPECT_EQ(s.Use("work").error().Text(), "that account is not claimed yet: open its claim link first");

  auto cfg = config::UnmarshalJSON(liveJSON(added->first.PrivateKey, "10.77.0.2/32"));
  ASSERT_TRUE(cfg);
  // Complete takes a name as well as an id, in any letter case, but matches pending entries only;
  // that is why the repeated call below reports no such account.
  ASSERT_FALSE(s.Complete("WORK", *cfg)) << "found by name too";
  EXPECT_FALSE(fs::exists(acc(id + ".key")));
  EXPECT_EQ(read(acc(id + ".conf")), *config::MarshalJSON(*cfg));
  EXPECT_TRUE(base::Is(s.Complete(id, *cfg), ErrNoSuchAccount)) << "not pending any more";
  EXPECT_EQ(s.Complete("nobody", *cfg).Text(), "no such account");

  auto list = s.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The address now comes from the saved configuration; the claim link is cleared in the same
  // step.
  EXPECT_EQ((*list)[1].Address, "10.77.0.2");
  EXPECT_FALSE((*list)[1].Pending);
  EXPECT_EQ((*list)[1].ClaimURL, "");

  // Use by name, in another letter case.
  auto used = s.Use("  wORK ");
  // The lookup trims the text and ignores letter case.
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->ID, id);
  EXPECT_TRUE(used->Active);
  EXPECT_EQ(read(configPath_), *config::MarshalJSON(*cfg));
#if !defined(_WIN32)  // Windows keeps no modes
  EXPECT_EQ(modeOf(configPath_), 0600u);
#endif
  list = s.List();
  // An index entry stores no active flag, so replacing the live file is what moves the mark from
  // one row to the other.
  EXPECT_FALSE((*list)[0].Active);
  EXPECT_TRUE((*list)[1].Active);

  // Using the live account again changes nothing.
  const std::string indexBefore = read(acc("index.json"));
  struct stat before{};
  ::stat(configPath_.c_str(), &before);
  auto same = s.Use(id);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Active);
  struct stat after{};
  ::stat(configPath_.c_str(), &after);
  // An atomic write renames a new file over the old one, which changes the inode number. The same
  // number therefore shows that no write took place, which equal contents alone would not.
  EXPECT_EQ(before.st_ino, after.st_ino) << "the live file was not replaced";
  EXPECT_EQ(read(acc("index.json")), indexBefore);

  // Back to the first one: byte for byte.
  auto back = s.Use("account 1");
  ASSERT_TRUE(back);
  // Switching back restores the saved copy as raw bytes and does not serialize a parsed
  // configuration again.
  EXPECT_EQ(read(configPath_), live);

  // The live account cannot be removed; the other one can, with its files.
  EXPECT_EQ(s.Remove("Account 1").Text(), "that is the active account: switch to another one first");
  ASSERT_FALSE(s.Remove(id));
  EXPECT_FALSE(fs::exists(acc(id + ".conf")));
  EXPECT_TRUE(base::Is(s.Remove(id), ErrNoSuchAccount));
  EXPECT_EQ(s.List()->size(), 1u);
}

TEST_F(AccountsTest, INIConfigurationIsCopiedByteForByte) {
  // The comment line, the CRLF endings and the partial peer section would not survive parsing and
  // writing again, so they reveal any step that does not copy the bytes.
  const std::string ini = "# my tunnel\r\n[Interface]\r\nPrivateKey = " + livePriv_ +
                          "\r\nAddress = 10.3.0.9/24, fd00::9/64\r\n\r\n[Peer]\r\nPublicKey = x\r\n";
  writeLive(ini);
  Store s = Open(configPath_);
  auto list = s.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Active);
  // Of the two addresses the first is shown, with its /24 removed.
  EXPECT_EQ((*list)[0].Address, "10.3.0.9");
  Account other = addClaimed(s, "Other", "10.4.0.1/32");
  ASSERT_TRUE(s.Use(other.ID));
  EXPECT_EQ(read(acc((*list)[0].ID + ".conf")), ini);
  ASSERT_TRUE(s.Use((*list)[0].ID));
  EXPECT_EQ(read(configPath_), ini);
}

TEST_F(AccountsTest, FindPrefersIDOverName) {
  writeLive(liveJSON(livePriv_, "10.9.0.5/32"));
  Store s = Open(configPath_);
  Account a = addClaimed(s, "A", "10.1.0.1/32");
  Account b = addClaimed(s, "B", "10.2.0.1/32");
  // Name account B after account A's id: the id match wins.
  ASSERT_FALSE(s.Rename(b.ID, a.ID));
  // The text now matches account A by id and account B by name, so a search that tested both in
  // one pass could depend on row order.
  auto used = s.Use(a.ID);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->ID, a.ID);
  // The name is cleaned before it is checked, so one made of white space alone counts as empty.
  EXPECT_EQ(s.Rename(b.ID, " \t ").Text(), "the name is empty");
  EXPECT_TRUE(base::Is(s.Rename("missing", "x"), ErrNoSuchAccount));
  ASSERT_FALSE(s.Rename(b.ID, "  Straße\tB "));
  // Full case folding would turn ß into ss and make this match. Simple folding maps one character
  // to one character, so only the spelling with ß finds the account.
  EXPECT_TRUE(s.Use("STRASSE B").error()) << "case folding is simple, not full";
  EXPECT_TRUE(s.Use("straße b").has_value());
}

TEST_F(AccountsTest, DamagedSavedConfigurationIsRefused) {
  const std::string live = liveJSON(livePriv_, "10.9.0.5/32");
  writeLive(live);
  Store s = Open(configPath_);
  Account a = addClaimed(s, "A", "10.1.0.1/32");
  auto other = newKeyPair();
  // The replacement parses well and has the same address; only its key differs. The refusal thus
  // rests on comparing the key with the account, not on a parse error.
  ASSERT_FALSE(base::WriteFile(acc(a.ID + ".conf"), liveJSON(other->first, "10.1.0.1/32"), 0600));
  EXPECT_EQ(s.Use("A").error().Text(), "the saved configuration of A is damaged");
  // The saved file is checked before the live one is replaced, so a refused switch leaves the live
  // configuration as it was.
  EXPECT_EQ(read(configPath_), live);
  fs::remove(acc(a.ID + ".conf"));
  EXPECT_EQ(s.Use("A").error().Text(), "read A: open " + acc(a.ID + ".conf") + ": no such file or directory");
  EXPECT_EQ(read(configPath_), live);
}

TEST_F(AccountsTest, FailedWritesLoseNothing) {
  const std::string live = liveJSON(livePriv_, "10.9.0.5/32");
  writeLive(live);
  Store s = Open(configPath_);
  Account a = addClaimed(s, "A", "10.1.0.1/32");
  const std::string indexBefore = read(acc("index.json"));

  {
    // The index cannot be replaced: Add fails, leaving at most an unlisted key file.
    base::ScopedRenameHook hook([](const char* from, const char* to) {
      // Only the rename onto the index fails; the key file, written first, still gets its place.
      // The hook imitates rename by setting errno and returning -1, and the error text is made
      // from that errno.
      if (std::strstr(to, "index.json")) {
        errno = EIO;
        return -1;
      }
      return base::testing::SystemRename(from, to);
    });
    auto added = s.Add("lost", "", nullptr);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().Text().find("input/output error"), std::string::npos) << added.error().Text();
  }
  EXPECT_EQ(read(acc("index.json")), indexBefore);
  auto list = s.List();
  ASSERT_TRUE(list);
  // The live account and A. The key file left by the failed Add is not counted, because rows come
  // from the index and not from the folder's contents.
  EXPECT_EQ(list->size(), 2u);

  {
    // The live file cannot be replaced: it stays whole, the current account's copy is fresh.
    base::ScopedRenameHook hook([&](const char* from, const char* to) {
      // An exact comparison, so that copies saved in the accounts folder, whose paths differ, are
      // still renamed normally.
      if (std::string(to) == configPath_) {
        errno = ENOSPC;
        return -1;
      }
      return base::testing::SystemRename(from, to);
    });
    auto used = s.Use("A");
    ASSERT_FALSE(used);
    EXPECT_NE(used.error().Text().find("no space left on device"), std::string::npos) << used.error().Text();
  }
  EXPECT_EQ(read(configPath_), live);
  EXPECT_EQ(read(acc(ID(livePub_) + ".conf")), live);
  // A failed rename must also delete its temporary file; the one from the failed index write would
  // be found here.
  for (const auto& entry : fs::directory_iterator(dir_ / "accounts")) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "no temporary left: " << entry.path();
  }

  // An undecodable index is reported with its path, and left as it is.
  ASSERT_FALSE(base::WriteFile(acc("index.json"), "{\"accounts\": [", 0600));
  auto broken = s.List();
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(broken.error().Text().rfind("read " + acc("index.json") + ": ", 0), 0u) << broken.error().Text();
  // Treating an unreadable index as empty and saving it would drop every row, so the operation has
  // to stop before any write.
  EXPECT_EQ(read(acc("index.json")), "{\"accounts\": [");
  EXPECT_FALSE(s.Rename("A", "B").Text().empty());
}

TEST_F(AccountsTest, IndexAndKeyFilesAreWrittenLikeTheConfigurationFile) {
  writeLive(liveJSON(livePriv_, "10.9.0.5/32"));
  Store s = Open(configPath_);
  std::vector<std::string> renamedFrom;
  // The lambda is called at once so that the hook lives for this single Add, and the recorded
  // names come from no other operation.
  auto added = [&] {
    base::ScopedRenameHook hook([&](const char* from, const char* to) {
      renamedFrom.emplace_back(from);
      return base::testing::SystemRename(from, to);
    });
    return s.Add("R&D <lab>", "https://console.test/?a=1&b=2", [](const std::string&) {
      return std::string("https://console.test/#desktop?k=1&norvale_server=x");
    });
  }();
  ASSERT_TRUE(added) << added.error().Text();
  const std::string index = read(acc("index.json"));
  EXPECT_NE(index.find(R"("name": "R\u0026D \u003clab\u003e")"), std::string::npos) << index;
  EXPECT_NE(index.find(R"(#desktop?k=1\u0026norvale_server=x)"), std::string::npos) << index;
  EXPECT_EQ(index.find_first_of("<>&"), std::string::npos) << index;
  const std::string key = read(acc(added->first.ID + ".key"));
  EXPECT_NE(key.find(R"("server_url":"https://console.test/?a=1\u0026b=2")"), std::string::npos) << key;
  // Temporary files: "<name>.<digits>.tmp" beside the target.
  ASSERT_FALSE(renamedFrom.empty());
  for (const std::string& from : renamedFrom) {
    const std::string name = fs::path(from).filename().string();
    const auto dot = name.find('.', name.find('.') + 1);
    ASSERT_NE(dot, std::string::npos) << name;
    // For "index.json.123.tmp", 18 characters long, the search starts at 13, just before the dot
    // of ".tmp", and finds the dot at 10. The target is then "index.json", and the digits are the
    // 18 - 10 - 5 = 3 characters from 11 on.
    const std::string target = name.substr(0, name.rfind('.', name.size() - 5));
    const std::string digits = name.substr(target.size() + 1, name.size() - target.size() - 5);
    // A .conf target is expected too, because this first operation also saves a copy of the live
    // configuration.
    EXPECT_TRUE(target == "index.json" || target == added->first.ID + ".key" || target.ends_with(".conf")) << name;
    EXPECT_FALSE(digits.empty()) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    // The temporary must share the target's folder: a rename is atomic only within one file
    // system.
    EXPECT_EQ(fs::path(from).parent_path(), dir_ / "accounts");
  }
}

}  // namespace
}  // namespace rodiravo::accounts
