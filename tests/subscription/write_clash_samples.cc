// Writes the Clash profile of a few awkward peers, one YAML file each, into
// the folder named on the command line, for the schema check that
// check_clash_schema runs on them.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "service/subscription/subscription_format.h"

namespace {

// Pairs an output file name with the profile written into it.
struct Sample {
  const char* file;
  kelto::ShareProfile profile;
};

// Fills every field the Clash body is built from.
kelto::ShareProfile Profile(std::string secret, std::string host, int port, std::string obfs_type,
                            std::string obfs_password, std::string sni, std::string label) {
  kelto::ShareProfile profile;
  profile.secret = std::move(secret);
  profile.host = std::move(host);
  profile.port = port;
  profile.obfs_type = std::move(obfs_type);
  profile.obfs_password = std::move(obfs_password);
  profile.sni = std::move(sni);
  // The label goes into both name and label, so name must be assigned before label is moved from.
  profile.name = label;
  profile.label = std::move(label);
  return profile;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder, is accepted; a usage error exits with 2, kept apart
  // from the write failure's 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // The values carry quotes, colons, hashes, line breaks, control characters, reserved names and
  // words YAML could read as other scalar types.
  const std::vector<Sample> samples = {
      {"domain.yaml", Profile("office01.Ab3dEf6hIj9kLm2nOp5qRs8t", "vpn.example.com", 443, "", "",
                              "vpn.example.com", "office01")},
      {"salamander.yaml", Profile("office01.Ab3dEf6hIj9kLm2nOp5qRs8t", "vpn.example.com", 443,
                                  "salamander", "obfs-pw", "vpn.example.com", "office01")},
      {"ipv6.yaml", Profile("secret", "2001:db8::1", 8443, "", "", "", "2001:db8::1")},
      {"ipv4.yaml", Profile("secret", "203.0.113.7", 65535, "salamander", "pw", "", "laptop")},
      {"quotes-and-colons.yaml",
       Profile("p@ss: #word' \"x\"\n- y\\z", "2001:db8::1", 8443, "salamander", "o: #p'\"\n- [z]",
               "", "Пётр: \"#1\" 'x'\n- y {a: b}, [c]")},
      {"line-breaks.yaml", Profile("\r\n\t\x01", "vpn.example.com", 1, "", "", "vpn.example.com",
                                   "tab\there nel\u0085 ls\u2028 ps\u2029 bom\uFEFF")},
      {"reserved-name.yaml",
       Profile("secret", "vpn.example.com", 443, "", "", "vpn.example.com", "DIRECT")},
      {"group-name.yaml",
       Profile("secret", "vpn.example.com", 443, "", "", "vpn.example.com", "Proxy")},
      {"gecko.yaml",
       Profile("secret", "vpn.example.com", 443, "gecko", "pw", "vpn.example.com", "office01")},
      {"yaml-words.yaml",
       Profile("null", "vpn.example.com", 443, "salamander", "0x1F", "~", "- 1e3 yes")},
  };
  for (const Sample& sample : samples) {
    // Each profile is rendered in the Clash format, and its body text is written out unchanged.
    kelto::SubscriptionBody body =
        kelto::BuildSubscriptionBody(kelto::SubscriptionFormat::kClash, sample.profile);
    // Binary mode writes the body's line endings byte for byte.
    std::ofstream out(folder + "/" + sample.file, std::ios::binary);
    out << body.body;
    // A file that could not be opened also leaves the stream failed, so this exits with 1 and
    // writes no later samples.
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), sample.file);
      return 1;
    }
  }
  return 0;
}
