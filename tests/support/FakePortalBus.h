#pragma once
// A private session bus (dbus-run-session) holding the stand-in desktop
// portal of tests/support/fakeportal, started with the given arguments
// ("--answer cancel", "--delay-ms 2000", ...). The bus and the fake end when
// this object is destroyed.
#include <string>
#include <sys/types.h>
#include <vector>

struct FakePortalBus {
    explicit FakePortalBus(const std::vector<std::string>& args);
    ~FakePortalBus();
    FakePortalBus(const FakePortalBus&) = delete;
    FakePortalBus& operator=(const FakePortalBus&) = delete;

    bool ok = false;       // the fake is on the bus
    std::string address;   // the bus address
    std::string logPath;   // the fake's log of what it received
    // The fake's log, one received field per line.
    std::vector<std::string> Log() const;

    pid_t pid = -1;
    int toChild = -1;
};
