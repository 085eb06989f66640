// Writes the seed corpus of the services fuzz target: inputs in the shape of
// the model test's workloads (adds, updates and deletes in both stores,
// identical rewrites, oversized requests, reboots, ExitBootServices, power
// cuts under every model, device errors), under a few policies; and inputs
// that write PK, KEK and db with real payloads, made by the build
// (tests/support/make_auth_payloads.sh): an enrollment with an empty CertData
// in Setup Mode, signed writes, a signed db append that merges, refused
// replays and signers, power cuts in them. Mutations of those reach the
// descriptor's reader, the signature check and the merge.
//   services_seeds DIR [PAYLOADS]   (PAYLOADS: the build's payload folder)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

bool Save(const std::string &Path, const Bytes &In) {
  std::ofstream out(Path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(In.data()), static_cast<std::streamsize>(In.size()));
  if (!out) std::fprintf(stderr, "cannot write %s\n", Path.c_str());
  return static_cast<bool>(out);
}

Bytes Load(const std::string &Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) std::fprintf(stderr, "cannot read %s\n", Path.c_str());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An input that writes the key databases, op by op (services_fuzzer.cpp's
// opcode 13 and the others).
class SecureBootSeed {
 public:
  SecureBootSeed(const std::string &Payloads, unsigned char Machine) : payloads_(Payloads), in_{Machine, 0, 0} {}
  enum Target { PK = 0, KEK = 1, DB = 2 };
  // sign-efi-sig-list's payload of the build (its file name without .auth).
  SecureBootSeed &Signed(Target T, const std::string &File, bool Append = false) {
    return Write(T, Append, Load(payloads_ + "/" + File + ".auth"));
  }
  // The descriptor with an empty CertData at 10:<Minute>, then Esl's lists:
  // what efi-updatevar writes in Setup Mode.
  SecureBootSeed &Unsigned(Target T, int Minute, const std::string &Esl, bool Append = false) {
    Bytes payload = {
        0xEB, 0x07, 1, 4,    10,  static_cast<unsigned char>(Minute), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0,
        0,    0,    2, 0xF1, 0x0E};
    // EFI_CERT_TYPE_PKCS7_GUID 4aafd29d-68df-49ee-8aa9-347d375665a7
    const unsigned char type[16] = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                    0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};
    payload.insert(payload.end(), type, type + 16);
    const Bytes lists = Load(payloads_ + "/" + Esl + ".esl");
    payload.insert(payload.end(), lists.begin(), lists.end());
    return Write(T, Append, payload);
  }
  // The next authenticated write is cut by the power in its Nth operation.
  SecureBootSeed &CutNext(unsigned char Nth, unsigned char Bytes, unsigned char Model) {
    cut_ = {Nth, Bytes, Model, 7};
    return *this;
  }
  SecureBootSeed &Op(std::initializer_list<unsigned char> Bytes) {
    in_.insert(in_.end(), Bytes);
    return *this;
  }
  const Bytes &Input() const { return in_; }

 private:
  SecureBootSeed &Write(Target T, bool Append, const Bytes &Payload) {
    in_.push_back(13);
    in_.push_back(static_cast<unsigned char>(T));
    in_.push_back(static_cast<unsigned char>((Append ? 1 : 0) | (cut_.empty() ? 0 : 2)));
    in_.insert(in_.end(), cut_.begin(), cut_.end());
    cut_.clear();
    in_.push_back(static_cast<unsigned char>(Payload.size() & 0xFF));
    in_.push_back(static_cast<unsigned char>(Payload.size() >> 8));
    in_.insert(in_.end(), Payload.begin(), Payload.end());
    return *this;
  }
  std::string payloads_;
  Bytes in_;
  Bytes cut_;
};

// The inputs that write the key databases.
int SecureBootSeeds(const std::string &Dir, const std::string &Payloads) {
  using T = SecureBootSeed;
  const unsigned char reboot = 6, exitBootServices = 7;
  std::vector<std::pair<std::string, Bytes>> seeds;
  // Enrollment in order, a signed db append that merges, a replacement, a
  // replay and a stranger refused, PK's delete back to Setup Mode and an
  // unsigned KEK append there.
  seeds.emplace_back("secure_boot_enroll_append", T(Payloads, 0)
                                                      .Unsigned(T::DB, 1, "DB")
                                                      .Signed(T::KEK, "KEK.PK.1.KEK")
                                                      .Signed(T::PK, "PK.PK.1.PK")
                                                      .Signed(T::DB, "db.KEK.2.DB_DB3.append", true)
                                                      .Op({reboot})
                                                      .Signed(T::DB, "db.KEK.3.DB2")
                                                      .Signed(T::DB, "db.KEK.2.DB")
                                                      .Signed(T::DB, "db.Other.4.DB")
                                                      .Signed(T::PK, "PK.PK.2.empty")
                                                      .Unsigned(T::KEK, 3, "Other", true)
                                                      .Input());
  // Setup Mode only: unsigned appends to a db that is not there yet and to
  // one that already holds a list, and a replacement after
  // ExitBootServices.
  seeds.emplace_back("secure_boot_setup_unsigned", T(Payloads, 1)
                                                       .Unsigned(T::DB, 1, "DB_DB3", true)
                                                       .Unsigned(T::DB, 2, "DB", true)
                                                       .Op({exitBootServices})
                                                       .Unsigned(T::DB, 3, "DB2")
                                                       .Input());
  // Power cuts in a signed append and in a replacement.
  seeds.emplace_back("secure_boot_cut_append", T(Payloads, 0)
                                                   .Unsigned(T::DB, 1, "DB")
                                                   .Signed(T::KEK, "KEK.PK.1.KEK")
                                                   .Signed(T::PK, "PK.PK.1.PK")
                                                   .CutNext(3, 100, 1)
                                                   .Signed(T::DB, "db.KEK.2.DB_DB3.append", true)
                                                   .CutNext(5, 0, 0)
                                                   .Signed(T::DB, "db.PK.3.DB2")
                                                   .Input());
  for (const auto &[name, input] : seeds) {
    if (!Save(Dir + "/" + name, input)) return -1;
  }
  return static_cast<int>(seeds.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: services_seeds DIR [PAYLOADS]\n");
    return 2;
  }
  const unsigned char policies[][2] = {{0, 0}, {0x01, 0x02}, {0x04, 0x08}, {0x0F, 0x00}};
  int written = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> in;
    in.push_back(seed % 2);  // the machine
    in.push_back(policies[seed % 4][0]);
    in.push_back(policies[seed % 4][1]);
    auto byte = [&](unsigned v) { in.push_back(static_cast<unsigned char>(v)); };
    auto data = [&](unsigned length) {
      byte(length & 0xFF);
      byte(length >> 8);
      byte(random());
    };
    for (int step = 0; step < 60; ++step) {
      const unsigned roll = random() % 100;
      if (roll < 4) {
        byte(6);  // reboot
      } else if (roll < 6) {
        byte(7);                    // ExitBootServices
        if (random() % 2) byte(8);  // and the switch to virtual addressing
      } else if (roll < 8) {
        byte(9);  // the lock milestone
      } else if (roll < 12) {
        byte(10);  // a power cut in the next write
        byte(random() % 12);
        byte(random() % 64);
        byte(random() % 5);
        byte(random());
        byte(random() % 16);
        byte(random() % 5);
        data(1 + random() % 600);
      } else if (roll < 15) {
        byte(11);  // a device error in the next write
        byte(random() % 12);
        byte(random());
        byte(random() % 16);
        byte(random() % 5);
        data(1 + random() % 600);
      } else if (roll < 30) {
        byte(2);  // delete
        byte(random() % 16);
      } else if (roll < 35) {
        byte(4);  // GetVariable with a short buffer
        byte(random() % 16);
        byte(random() % 64);
        byte(0);
        byte(random() % 4);
      } else if (roll < 38) {
        byte(5);  // GetNextVariableName with a short buffer
        byte(random() % 40);
      } else if (roll < 40) {
        byte(12);  // QueryVariableInfo, then a variable of the size it reports
        byte(random() % 5);
      } else if (roll < 42) {
        byte(3);  // a name and GUID of its own
        byte(1 + random() % 12);
        for (int i = 0; i < 24; ++i) byte('A' + random() % 26), byte(0);
        for (int i = 0; i < 16; ++i) byte(random());
        byte(random() % 5);
        data(1 + random() % 100);
      } else {
        byte(0);  // set
        byte(random() % 16);
        byte(random() % 5);
        const unsigned kind = random() % 20;
        data(kind < 13 ? 1 + random() % 48 : kind < 19 ? 49 + random() % 600 : 1990 + random() % 40);
      }
    }
    if (!Save(std::string(argv[1]) + "/workload_" + std::to_string(seed), in)) return 1;
    ++written;
  }
  const int secure = SecureBootSeeds(argv[1], argc == 3 ? argv[2] : VARSTORE_AUTH_PAYLOADS);
  if (secure < 0) return 1;
  written += secure;
  std::printf("%d seeds written to %s\n", written, argv[1]);
  return 0;
}
