// Creation by name through the registry, and the library's entry points.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "Support.h"
#include "tethra/CreateObject.h"

extern "C" {
// Declared by hand with C linkage to match the library's entry points. A result of 0 means success
// for registering, unregistering and getting the factory.
int32_t DllRegisterServer();
int32_t DllUnregisterServer();
int32_t DllGetClassObject(const char*, tethra::ClassFactory**);
int32_t DllCanUnloadNow();
}

namespace tethra::test {
namespace {

// Points the registry at a directory of its own for one test.
struct PrivateRegistry : ::testing::Test {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // registry.
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tethra-registry-" + std::to_string(::getpid()));
        // Removes what an interrupted run with the same process id may have left, so that each
        // test starts without entries.
        std::filesystem::remove_all(dir);
        ::setenv(registry::kEnvVar, dir.c_str(), 1);
    }
    // The variable counts for the whole process, so it must go, or later tests would look in the
    // removed directory.
    void TearDown() override {
        ::unsetenv(registry::kEnvVar);
        std::filesystem::remove_all(dir);
    }
};

TEST(Creation, BuildRegistryServesTethraWinsock) {
    auto w = CreateObject("Tethra.Winsock");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->State(), sckClosed);
    EXPECT_EQ(DllCanUnloadNow(), 1);  // an object is alive
}

TEST_F(PrivateRegistry, RegisterWritesAndUnregisterRemovesTheEntry) {
    // SetUp only removed the directory, so nothing is registered and creation by name has to fail
    // first.
    auto missing = Raised([] { CreateObject("Tethra.Winsock"); });
    EXPECT_EQ(missing.Number, kCannotCreateObject);

    ASSERT_EQ(DllRegisterServer(), 0);
    auto entry = registry::ReadEntry(dir.string(), "Tethra.Winsock");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->clsid, kCLSID_Winsock);
    EXPECT_TRUE(std::filesystem::exists(entry->library));

    auto w = CreateObject("Tethra.Winsock");
    ASSERT_NE(w, nullptr);
    int port = 0;
    Fd listener = PlainListener(&port);
    w->Connect("127.0.0.1", port, true);  // the object made by name works
    EXPECT_EQ(w->State(), sckConnected);

    // Done while w is still alive. The entry disappears, and the next creation by name fails as it
    // did at the start.
    ASSERT_EQ(DllUnregisterServer(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "Tethra.Winsock"));
    EXPECT_EQ(Raised([] { CreateObject("Tethra.Winsock"); }).Number, kCannotCreateObject);
}

TEST_F(PrivateRegistry, NamesThatAreNotPlainProgIdsAreNeverLookedUp) {
    // The directory exists here, so the failures come from the names and not from a missing
    // registry.
    std::filesystem::create_directories(dir);
    for (const char* name : {"../Tethra.Winsock", "/etc/passwd", ".hidden", ""})
        EXPECT_EQ(Raised([&] { CreateObject(name); }).Number, kCannotCreateObject) << name;
}

// An entry names code the host loads: one that someone else could have planted is passed over,
// and said so; for a program its user cannot change, also one that user could have written.
TEST_F(PrivateRegistry, EntriesOthersCouldHavePlantedAreIgnored) {
    namespace fs = std::filesystem;
    ASSERT_EQ(DllRegisterServer(), 0);  // a trusted entry, in the test's own directory
    const std::string file = (dir / "Tethra.Winsock").string();
    const std::string library = registry::ReadEntry(dir.string(), "Tethra.Winsock")->library;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void()> change;
        bool protectedHost;
        const char* why;  // nullptr: the entry is taken
    };
    const Case cases[] = {
        {"own directory, a build or a test", [] {}, false, nullptr},
        {"own directory, a program its user cannot change", [] {}, true,
         root ? nullptr : "is writable by the user the program runs as"},
        {"a directory every user can write",
         [&] { fs::permissions(dir, fs::perms::others_write, fs::perm_options::add); }, false,
         "is writable by every user"},
        {"a sticky directory every user can write, as /tmp",
         [&] {
             fs::permissions(dir, fs::perms::others_write | fs::perms::sticky_bit,
                             fs::perm_options::add);
         },
         false, nullptr},
        {"an entry every user can write",
         [&] { fs::permissions(file, fs::perms::others_write, fs::perm_options::add); }, false,
         "is writable by every user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(dir, fs::perms(0755));
        fs::permissions(file, fs::perms(0644));
        c.change();
        std::vector<registry::Ignored> ignored;
        const auto entry =
            registry::FindIn({dir.string()}, "Tethra.Winsock", c.protectedHost, &ignored);
        if (!c.why) {
            EXPECT_TRUE(entry);
            EXPECT_TRUE(ignored.empty()) << ignored.front().why;
            continue;
        }
        EXPECT_FALSE(entry);
        ASSERT_EQ(ignored.size(), 1u);
        EXPECT_EQ(ignored[0].file, file);
        EXPECT_NE(ignored[0].why.find(c.why), std::string::npos) << ignored[0].why;
    }
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(file, fs::perms(0644));

    // A planted entry in one place is reported even when a trusted one elsewhere is taken.
    const fs::path planted = dir / "planted";
    fs::create_directories(planted);
    fs::copy_file(file, planted / "Tethra.Winsock");
    fs::permissions(planted, fs::perms(0777));
    std::vector<registry::Ignored> ignored;
    EXPECT_TRUE(
        registry::FindIn({dir.string(), planted.string()}, "Tethra.Winsock", false, &ignored));
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].file, (planted / "Tethra.Winsock").string());

    // Creation by name says why it found nothing it could take.
    ::setenv(registry::kEnvVar, planted.c_str(), 1);
    const auto refused = Raised([] { CreateObject("Tethra.Winsock"); });
    EXPECT_EQ(refused.Number, kCannotCreateObject);
    EXPECT_NE(
        refused.Description.find("is ignored: " + planted.string() + " is writable by every user"),
        std::string::npos)
        << refused.Description;

    // The library the build made is trusted for a build, a program of the system for anyone.
    EXPECT_EQ(registry::Untrusted(library, false), std::nullopt);
    EXPECT_EQ(registry::Untrusted("/usr/bin/env", true), std::nullopt);
    EXPECT_NE(registry::Untrusted((dir / "missing.so").string(), false), std::nullopt);
}

TEST(Creation, FactoryServesOnlyTheWinsockClass) {
    ClassFactory* f = nullptr;
    EXPECT_NE(DllGetClassObject("{00000000-0000-0000-0000-000000000000}", &f), 0);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(DllGetClassObject("{b172968c-41c1-11d8-817c-0050ba50914e}", &f), 0);
    // The factory hands out a plain pointer with one reference that belongs to the caller, so it
    // has to be given back with Release.
    Winsock* w = f->CreateInstance();
    ASSERT_NE(w, nullptr);
    w->Release();
}

}  // namespace
}  // namespace tethra::test
