// Creation by name through the registry, and the library's entry points.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
