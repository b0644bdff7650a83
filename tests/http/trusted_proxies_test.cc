#include "http/trusted_proxies.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

TEST(TrustedProxies, GoodSettingsContainExactlyTheirRanges) {
  struct Case {
    const char* setting;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  };
  const Case kCases[] = {
      {"127.0.0.0/8,::1",
       {"127.0.0.1", "127.255.255.254", "::1", "[::1]", "::ffff:127.0.0.1"},
       {"128.0.0.1", "126.255.255.255", "::2", "10.0.0.1", "::ffff:10.0.0.1"}},
      {" 10.0.0.1 , 192.168.0.0/16",
       {"10.0.0.1", "192.168.0.1", "192.168.255.255"},
       {"10.0.0.2", "192.169.0.1", "127.0.0.1", "::1"}},
      {"fd00::/8", {"fd00::1", "fdff:ffff::1", "FD12::3"}, {"fe00::1", "fc00::1", "::1", "10.0.0.1"}},
      // Host bits below the prefix are ignored.
      {"10.1.2.3/8", {"10.200.0.1"}, {"11.0.0.1"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255", "::ffff:8.8.8.8"}, {"2001:db8::1"}},
      {"::/0", {"2001:db8::1", "1.2.3.4"}, {}},
      // Prefix lengths that are not whole bytes.
      {"172.16.0.0/12", {"172.16.0.1", "172.31.255.255"}, {"172.32.0.1", "172.15.255.255"}},
      {"2001:db8::/33", {"2001:db8:7fff::1"}, {"2001:db8:8000::1"}},
      // A mapped address in the setting is its IPv4 address.
      {"::ffff:10.0.0.0/104", {"10.9.9.9", "::ffff:10.9.9.9"}, {"11.0.0.1"}},
      {"", {}, {"127.0.0.1", "::1", "10.0.0.1"}},
      {"  ", {}, {"127.0.0.1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("setting \"") + c.setting + "\"");
    Result<TrustedProxies> proxies = TrustedProxies::Parse(c.setting);
    ASSERT_TRUE(proxies.has_value()) << proxies.error().message();
    for (const std::string& address : c.inside) {
      EXPECT_TRUE(proxies->Contains(address)) << address;
    }
    for (const std::string& address : c.outside) {
      EXPECT_FALSE(proxies->Contains(address)) << address;
    }
  }
}

TEST(TrustedProxies, BadSettingsNameTheFirstBadItem) {
  struct Case {
    const char* setting;
    const char* item;
  };
  const Case kCases[] = {
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"300.1.1.1", "300.1.1.1"},
      {"::1/129", "::1/129"},
      {"host.example", "host.example"},
      {"10.0.0.1/", "10.0.0.1/"},
      {"/8", "/8"},
      {"127.0.0.1, localhost", "localhost"},
      {"10.0.0.1,,10.0.0.2", ""},
      {"10.0.0.1,", ""},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/+8", "10.0.0.0/+8"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"10.0.0.0 /8", "10.0.0.0 /8"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"010.0.0.1", "010.0.0.1"},
      {"10.0.0", "10.0.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("setting \"") + c.setting + "\"");
    Result<TrustedProxies> proxies = TrustedProxies::Parse(c.setting);
    ASSERT_FALSE(proxies.has_value());
    EXPECT_EQ(proxies.error().message(),
              std::string("\"") + c.item + "\" is not an address or CIDR range");
  }
}

TEST(TrustedProxies, LoopbackIsTheSameHostOnly) {
  const TrustedProxies loopback = TrustedProxies::Loopback();
  for (const char* address : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(loopback.Contains(address)) << address;
  }
  for (const char* address : {"10.0.0.1", "::2", "0.0.0.0", "::", "", "localhost", "127.0.0.1:80",
                              "fe80::1%lo"}) {
    EXPECT_FALSE(loopback.Contains(address)) << address;
  }
}

}  // namespace
}  // namespace kelto::http
