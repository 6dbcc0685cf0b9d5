// Device information over a fake system tree and manifest: version forms, the OS version, the
// primary Ethernet address and the serial number.
#include <filesystem>

#include <gtest/gtest.h>

#include "DeviceInfoManager.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// Small text files are written into a temporary folder that takes the place of the system root,
// with the application manifest beside it, and a DeviceInfoManager reads them back. A test usually
// changes one file and asks again, so the order of its steps matters: files from earlier steps
// remain in place. The version formatting and processor tests call static functions and need no
// folder.
class DeviceInfo : public ::testing::Test {
protected:
    // With the folder present but empty, the first address check meets a system without
    // interfaces, not a missing folder.
    void SetUp() override { fs::create_directories(root() / "sys/class/net"); }
    fs::path root() const { return dir_.path() / "root"; }
    // Each call builds a new manager, so a file changed between two checks is read afresh.
    DeviceInfoManager manager() const { return DeviceInfoManager({root().string(), (dir_.path() / "app-info.json").string()}); }
    void Manifest(const std::string& json) { WriteFile(dir_.path() / "app-info.json", json); }
    // An interface folder: physical ones have a "device" link, type 1 is Ethernet.
    void Interface(const std::string& name, const std::string& address, bool physical = true, int type = 1)
    {
        const fs::path folder = root() / "sys/class/net" / name;
        fs::create_directories(folder);
        WriteFile(folder / "address", address);
        WriteFile(folder / "type", std::to_string(type) + "\n");
        if (physical) {
            // A plain folder is enough here, although a real system has a link.
            fs::create_directories(folder / "device");
        }
    }
    // The header line comes first, as in the kernel's table, and the columns are separated by
    // tabs. A destination of 00000000 marks the default route.
    void Routes(const std::string& lines)
    {
        fs::create_directories(root() / "proc/net");
        WriteFile(root() / "proc/net/route", "Iface\tDestination\tGateway\tFlags\n" + lines);
    }

    testsupport::TempDir dir_;
};

}  // namespace

TEST(DeviceInfoVersion, FormattedVersionTable)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3.4", "10020304"},  {"10.2.3.4", "10020304"}, {"2.0.15.108", "200015108"}, {"1.2.3", ""},
        {"1.2.3.4.5", ""},        {"1.2.3.beta", "100203"}, {"1..2.3.4", "10020304"},   {"1.0.0", ""},
        {".1.2.3.4.", "10020304"}, {"9.9.9.9", "90090909"}, {"+1.2.3.4", "10020304"},   {"1.x.3.4", "100304"},
        {"99999999999999999999.1.2.3", "010203"}, {"", ""}, {"1.2.3. 4", "100203"},
    };
    for (const auto& [version, formatted] : cases) {
        EXPECT_EQ(DeviceInfoManager::formatVersion(version), formatted) << version;
    }
}

TEST_F(DeviceInfo, VersionsComeFromTheManifestWithTheirFallbacks)
{
    EXPECT_EQ(manager().appVersion(), "1.0.0");  // no manifest
    EXPECT_EQ(manager().buildNumber(), "1");
    // The fallback 1.0.0 has only three parts, so it has no formatted form.
    EXPECT_EQ(manager().formattedVersion(), "");
    EXPECT_FALSE(manager().bundleIdentifier());

    Manifest(R"({"identifier":"org.example.corvina","version":"2.0.15.108","build":"311"})");
    EXPECT_EQ(manager().appVersion(), "2.0.15.108");
    EXPECT_EQ(manager().buildNumber(), "311");
    EXPECT_EQ(manager().formattedVersion(), "200015108");
    EXPECT_EQ(manager().bundleIdentifier(), "org.example.corvina");

    Manifest(R"({"version":2,"build":null})");  // not texts
    EXPECT_EQ(manager().appVersion(), "1.0.0");
    EXPECT_EQ(manager().buildNumber(), "1");
    // A manifest that cannot be parsed gives the same fallback as a missing one.
    Manifest("not json");
    EXPECT_EQ(manager().appVersion(), "1.0.0");
}

TEST_F(DeviceInfo, OsVersionIsPaddedToThreeNumbers)
{
    fs::create_directories(root() / "etc");
    // Parts are read as numbers, so 22.04 becomes 22.4 and is filled up to 22.4.0. A fourth part
    // is cut off, and either kind of quote is removed.
    const std::pair<const char*, const char*> cases[] = {
        {"ID=debian\nVERSION_ID=\"12\"\n", "12.0.0"},
        {"VERSION_ID=22.04\n", "22.4.0"},
        {"VERSION_ID='3.18.4'\n", "3.18.4"},
        {"VERSION_ID=\"1.2.3.4\"\n", "1.2.3"},
        {"ID=debian\n", "0.0.0"},
    };
    for (const auto& [text, version] : cases) {
        WriteFile(root() / "etc/os-release", text);
        EXPECT_EQ(manager().osVersion(), version) << text;
    }
    fs::remove(root() / "etc/os-release");
    EXPECT_EQ(manager().osVersion(), "0.0.0");
}

TEST_F(DeviceInfo, MacAddressPrefersTheDefaultRouteElseTheLastPhysicalEthernet)
{
    EXPECT_FALSE(manager().macAddress());  // no interfaces

    Interface("lo", "00:00:00:00:00:00\n", false, 772);
    Interface("docker0", "02:42:ac:11:00:02\n", false);   // virtual: no device behind it
    Interface("wlan0", "aa:aa:aa:aa:aa:01\n", true, 801); // not Ethernet
    Interface("eno1", "3C:EC:EF:00:00:01\n");
    Interface("enp2s0", "3c:ec:ef:00:00:02\n");
    // Only eno1 and enp2s0 are physical Ethernet, and enp2s0 sorts later.
    EXPECT_EQ(manager().macAddress(), "3c:ec:ef:00:00:02");  // the last by name

    Interface("enp3s0", "");  // an empty address does not replace an earlier one
    EXPECT_EQ(manager().macAddress(), "3c:ec:ef:00:00:02");

    // The route of eno1 has a specific destination, so wlan0 holds the default route. It wins
    // although it is not Ethernet: the type matters only in the fallback search.
    Routes("eno1\t0010A8C0\t00000000\t0001\nwlan0\t00000000\t0100A8C0\t0003\n");
    EXPECT_EQ(manager().macAddress(), "aa:aa:aa:aa:aa:01");  // the interface the computer uses
    // A name containing a path is ignored, and the search falls back to enp2s0.
    Routes("../../x\t00000000\t0\t0003\n");                   // never leaves the net folder
    EXPECT_EQ(manager().macAddress(), "3c:ec:ef:00:00:02");

    // The earlier interfaces must go, or the fallback would still find enp2s0. The route table
    // stays but names no usable interface.
    fs::remove_all(root() / "sys/class/net");
    Interface("eth0", "\n");
    EXPECT_FALSE(manager().macAddress());  // an empty address is none
    Interface("eth0", "zz:00\n");
    EXPECT_FALSE(manager().macAddress());
    // A well-formed address of zeros also counts as none.
    Interface("eth0", "00:00:00:00:00:00\n");
    EXPECT_FALSE(manager().macAddress());
}

TEST_F(DeviceInfo, SerialNumberFromDmi)
{
    EXPECT_FALSE(manager().serialNumber());
    fs::create_directories(root() / "sys/class/dmi/id");
    WriteFile(root() / "sys/class/dmi/id/product_serial", "PF2ABC12\n");
    EXPECT_EQ(manager().serialNumber(), "PF2ABC12");
    // The text is trimmed first, so a serial number of blanks is treated as absent.
    WriteFile(root() / "sys/class/dmi/id/product_serial", " \n");
    EXPECT_FALSE(manager().serialNumber());
}

// The expectation is chosen at compile time. On any other processor the body is empty and the test
// passes without a check.
TEST(DeviceInfoMachine, CpuArchitectureIsTheMachineName)
{
#if defined(__x86_64__)
    EXPECT_EQ(DeviceInfoManager::cpuArchitecture(), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(DeviceInfoManager::cpuArchitecture(), "aarch64");
#endif
}
