// Authenticated variables: a signed db write, against the library's own
// verification of the same payload (CheckSignedData on the very bytes the
// driver checks, with the certificates it trusts) followed by a plain
// SetVariable of the value the write leaves; and GetVariable of db against
// GetVariable of a plain variable of the same name length and value size.
// The payloads are the build's (tests/support/make_auth_payloads.sh).
//
// A signed write can be made only once on a store (the next one needs a
// later TimeStamp), so each request, the driver's and the floor's alike,
// runs on the enrolled image put back and booted, untimed; each side's
// figure is the median of its requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/authenticated.h"
#include "bench/results.h"
#include "bench/rig.h"
#include "driver/crypto/signed_data.h"

namespace bench {

namespace {

using Bytes = std::vector<UINT8>;

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAuthenticated = kNv | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
const EFI_GUID kImage = EFI_IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;

void Fail(const std::string &Why) {
  std::fprintf(stderr, "bench: %s\n", Why.c_str());
  std::exit(1);
}

Bytes Payload(const std::string &Name) {
  const std::string path = std::string(VARSTORE_AUTH_PAYLOADS) + "/" + Name;
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path + " (the build makes it)");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Joined(const Bytes &Left, const Bytes &Right) {
  Bytes out = Left;
  out.insert(out.end(), Right.begin(), Right.end());
  return out;
}

// The descriptor with an empty CertData at 10:01, then Value: the Setup Mode
// enrollment of db.
Bytes Unsigned(const Bytes &Value) {
  Bytes out = {0xEB, 0x07, 1, 4, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0x00, 0x02, 0xF1, 0x0E};
  const UINT8 *type = reinterpret_cast<const UINT8 *>(&EFI_CERT_TYPE_PKCS7_GUID);
  out.insert(out.end(), type, type + sizeof(EFI_GUID));
  out.insert(out.end(), Value.begin(), Value.end());
  return out;
}

// The certificate an .esl of one certificate holds: behind the list's 28
// bytes and the signature's owner GUID.
CRYPTO_SPAN Certificate(const Bytes &Esl) { return CRYPTO_SPAN{Esl.data() + 44, Esl.size() - 44}; }

EFI_STATUS SetOn(const Rig &R, const char16_t *Name, const EFI_GUID &Guid, UINT32 Attributes, const Bytes &Data) {
  std::u16string name = Name;
  EFI_GUID guid = Guid;
  return R.Rt()->SetVariable(name.data(), &guid, Attributes, Data.size(), const_cast<UINT8 *>(Data.data()));
}

// What a measured signed write of db is.
struct SignedWrite {
  const char *What;     // for the row
  const char *Payload;  // the build's file
  bool Append;
  Bytes Result;  // the value db holds after it
};

// The enrolled machine: the plain twin "db" under the global GUID holding
// DB's list, which the floor's SetVariable updates; then db (DB's list, in
// Setup Mode), KEK and PK (signed by PK), so the platform is in User Mode.
struct Enrolled {
  Bytes Image;
  Bytes PkEsl, KekEsl, DbEsl;
};

Enrolled Enroll(Rig &R) {
  Enrolled e;
  e.PkEsl = Payload("PK.esl");
  e.KekEsl = Payload("KEK.esl");
  e.DbEsl = Payload("DB.esl");
  // The twin first: a lookup of db then walks one record more than one of
  // the twin, which counts against the driver's side.
  if (SetOn(R, u"db", kGlobal, kNv, e.DbEsl) != EFI_SUCCESS ||
      SetOn(R, u"db", kImage, kAuthenticated, Unsigned(e.DbEsl)) != EFI_SUCCESS ||
      SetOn(R, u"KEK", kGlobal, kAuthenticated, Payload("KEK.PK.1.KEK.auth")) != EFI_SUCCESS ||
      SetOn(R, u"PK", kGlobal, kAuthenticated, Payload("PK.PK.1.PK.auth")) != EFI_SUCCESS) {
    Fail("the enrollment the benchmark starts from failed");
  }
  e.Image = R.Image();
  return e;
}

// The floor's verification: CheckSignedData over what the write signs (the
// name without its terminator, the GUID, the attributes as passed, the
// TimeStamp, the descriptor's value), trusting PK's and the KEK's
// certificates, in an arena of its own of the driver's size.
class FloorCheck {
 public:
  FloorCheck(const Bytes &Payload, UINT32 Attributes, const Enrolled &E) : payload_(Payload) {
    const UINT32 length = payload_[16] | payload_[17] << 8 | payload_[18] << 16 | payload_[19] << 24;
    for (int i = 0; i < 4; ++i) attributes_[i] = static_cast<UINT8>(Attributes >> (8 * i));
    content_[0] = {reinterpret_cast<const UINT8 *>(u"db"), 4};
    content_[1] = {reinterpret_cast<const UINT8 *>(&kImage), sizeof(EFI_GUID)};
    content_[2] = {attributes_, 4};
    content_[3] = {payload_.data(), 16};
    content_[4] = {payload_.data() + 16 + length, payload_.size() - 16 - length};
    trusted_[0] = Certificate(E.PkEsl);
    trusted_[1] = Certificate(E.KekEsl);
    certData_ = {payload_.data() + 16 + 24, length - 24};
    arena_.assign(0x8000 / 8, 0);
  }
  bool Verify() {
    SIGNED_DATA_CHECK check;
    std::memset(&check, 0, sizeof check);
    check.SignedData = certData_.Bytes;
    check.SignedDataSize = certData_.Length;
    check.Content = content_;
    check.ContentCount = 5;
    check.Trusted = trusted_;
    check.TrustedCount = 2;
    check.RequireTrust = TRUE;
    return CheckSignedData(&check, arena_.data(), arena_.size() * 8) == SIGNED_DATA_RESULT::Verified;
  }

 private:
  Bytes payload_;
  UINT8 attributes_[4];
  CRYPTO_SPAN content_[5];
  CRYPTO_SPAN trusted_[2];
  CRYPTO_SPAN certData_;
  std::vector<UINT64> arena_;
};

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const size_t n = Values.size();
  return n % 2 == 1 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

// db's value as GetVariable gives it.
Bytes ReadDb(const Rig &R, const EFI_GUID &Guid) {
  EFI_GUID guid = Guid;
  std::u16string name = u"db";
  Bytes data(4096);
  UINTN size = data.size();
  if (R.Rt()->GetVariable(name.data(), &guid, nullptr, &size, data.data()) != EFI_SUCCESS) return {};
  data.resize(size);
  return data;
}

void SignedWriteBench(benchmark::State &St, Driver Kind, const SignedWrite &W) {
  Rig rig({StoreSize::K64, Kind, true});
  const Enrolled e = Enroll(rig);
  const Bytes payload = Payload(W.Payload);
  const UINT32 attributes = kAuthenticated | (W.Append ? EFI_VARIABLE_APPEND_WRITE : 0);
  FloorCheck check(payload, attributes, e);
  if (!check.Verify()) Fail(std::string("the library does not verify ") + W.Payload);
  EFI_STATUS driverStatus = 0, floorStatus = 0;
  bool verified = false;
  auto driver = [&] { driverStatus = SetOn(rig, u"db", kImage, attributes, payload); };
  auto floor = [&] {
    verified = check.Verify();
    floorStatus = SetOn(rig, u"db", kGlobal, kNv, W.Result);
  };
  rig.Restore(e.Image);
  driver();
  if (driverStatus != EFI_SUCCESS || ReadDb(rig, kImage) != W.Result) Fail(std::string(W.What) + " went wrong");
  rig.Restore(e.Image);
  floor();
  if (!verified || floorStatus != EFI_SUCCESS || ReadDb(rig, kGlobal) != W.Result) {
    Fail(std::string(W.What) + ": its floor went wrong");
  }
  std::vector<double> driverNs, floorNs;
  for (auto _ : St) {
    rig.Restore(e.Image);
    const double a = NowNs();
    driver();
    const double t = NowNs() - a;
    rig.Restore(e.Image);
    const double b = NowNs();
    floor();
    floorNs.push_back(NowNs() - b);
    driverNs.push_back(t);
    St.SetIterationTime(t / 1e9);
    if (driverStatus != EFI_SUCCESS || floorStatus != EFI_SUCCESS) Fail(std::string(W.What) + " failed");
  }
  Row row;
  row.Group = std::string("authenticated SetVariable, ") + W.What + " " + Name(Kind);
  row.Driver = Median(driverNs);
  row.Floor = Median(floorNs);
  row.Unit = "ns";
  row.FloorIs = "CheckSignedData of the same payload, then a plain SetVariable of the value";
  row.Target = 1.2;
  Results()[row.Group] = row;
}

// GetVariable of db (an authenticated record: its header in front of the
// value) against the plain twin of the same name length and value size.
void AuthenticatedGetBench(benchmark::State &St, Driver Kind, bool Mirror) {
  Rig rig({StoreSize::K64, Kind, Mirror});
  const Enrolled e = Enroll(rig);
  rig.Restore(e.Image);
  std::u16string name = u"db", twin = u"db";
  EFI_GUID image = kImage, global = kGlobal;
  std::vector<UINT8> data(1024), twinData(1024);
  UINT32 attributes = 0, twinAttributes = 0;
  EFI_STATUS driverStatus = 0, floorStatus = 0;
  EFI_RUNTIME_SERVICES *rt = rig.Rt();
  auto driver = [&] {
    UINTN size = data.size();
    driverStatus = rt->GetVariable(name.data(), &image, &attributes, &size, data.data());
  };
  auto floor = [&] {
    UINTN size = twinData.size();
    floorStatus = rt->GetVariable(twin.data(), &global, &twinAttributes, &size, twinData.data());
  };
  driver();
  floor();
  if (driverStatus != EFI_SUCCESS || floorStatus != EFI_SUCCESS || data != twinData) {
    Fail("GetVariable of db and of its plain twin disagree");
  }
  size_t k = 1;
  if (!Smoke()) {
    const double t0 = NowNs();
    driver();
    k = static_cast<size_t>(std::clamp(20000 / std::max(1.0, NowNs() - t0), 1.0, 100000.0));
  }
  double driverTotal = 0, floorTotal = 0;
  size_t requests = 0;
  for (auto _ : St) {
    const double a = NowNs();
    for (size_t i = 0; i < k; ++i) driver();
    const double b = NowNs();
    for (size_t i = 0; i < k; ++i) floor();
    const double c = NowNs();
    driverTotal += b - a;
    floorTotal += c - b;
    requests += k;
    St.SetIterationTime((b - a) / 1e9);
  }
  Row row;
  row.Group =
      std::string("GetVariable of db (authenticated, 811 bytes) ") + (Mirror ? "mirror " : "flash ") + Name(Kind);
  row.Driver = driverTotal / static_cast<double>(requests);
  row.Floor = floorTotal / static_cast<double>(requests);
  row.Unit = "ns";
  row.FloorIs = "GetVariable of a plain variable, same name length and value size";
  row.Target = 1.1;
  Results()[row.Group] = row;
}

std::vector<SignedWrite> Writes() {
  const Bytes db = Payload("DB.esl"), db2 = Payload("DB2.esl"), db3 = Payload("DB3.esl");
  return {
      {"db append signed by the KEK (merges DB3's list)", "db.KEK.2.DB_DB3.append.auth", true, Joined(db, db3)},
      {"db replacement signed by the KEK", "db.KEK.3.DB2.auth", false, db2},
  };
}

// ---- The counted calls (`make bench-callgrind`).
[[gnu::noinline]] EFI_STATUS CountedAuthenticatedSetCalls(EFI_SET_VARIABLE Set, CHAR16 *Name, EFI_GUID *Guid,
                                                          UINT32 Attributes, Bytes *Data) {
  return Set(Name, Guid, Attributes, Data->size(), Data->data());
}
[[gnu::noinline]] EFI_STATUS CountedFloorSetCalls(FloorCheck *Check, EFI_SET_VARIABLE Set, CHAR16 *Name, EFI_GUID *Guid,
                                                  Bytes *Data) {
  if (!Check->Verify()) return EFI_SECURITY_VIOLATION;
  return Set(Name, Guid, kNv, Data->size(), Data->data());
}
[[gnu::noinline]] EFI_STATUS CountedAuthenticatedGetCalls(EFI_GET_VARIABLE Get, CHAR16 *Name, EFI_GUID *Guid,
                                                          Bytes *Data, size_t Calls) {
  EFI_STATUS status = EFI_SUCCESS;
  for (size_t i = 0; i < Calls; ++i) {
    UINTN size = Data->size();
    UINT32 attributes = 0;
    status |= Get(Name, Guid, &attributes, &size, Data->data());
  }
  return status;
}

[[gnu::noinline]] void Announce(const std::string &Label, const char *Side, size_t Calls) {
  std::printf("%s\t%s\t%zu\n", Label.c_str(), Side, Calls);
  std::fflush(stdout);
}

}  // namespace

void RegisterAuthenticated() {
  for (Driver kind : {Driver::Linked, Driver::Efi}) {
    for (const SignedWrite &w : Writes()) {
      Add(
          std::string("AuthenticatedSet/") + Name(kind) + "/" + (w.Append ? "append" : "replace"),
          [=](benchmark::State &st) { SignedWriteBench(st, kind, w); }, 41);
    }
    for (bool mirror : {true, false}) {
      Add(
          std::string("AuthenticatedGet/") + (mirror ? "mirror/" : "flash/") + Name(kind),
          [=](benchmark::State &st) { AuthenticatedGetBench(st, kind, mirror); }, 0);
    }
  }
}

void RunCountedAuthenticated() {
  const size_t calls = Smoke() ? 1 : 10;
  for (Driver kind : {Driver::Linked, Driver::Efi}) {
    Rig rig({StoreSize::K64, kind, true});
    const Enrolled e = Enroll(rig);
    for (const SignedWrite &w : Writes()) {
      Bytes payload = Payload(w.Payload), value = w.Result;
      const UINT32 attributes = kAuthenticated | (w.Append ? EFI_VARIABLE_APPEND_WRITE : 0);
      FloorCheck check(payload, attributes, e);
      std::u16string name = u"db";
      EFI_GUID image = kImage, global = kGlobal;
      const std::string label =
          std::string("authenticated SetVariable ") + (w.Append ? "append " : "replace ") + Name(kind);
      // Each request on the enrolled image, booted outside the counted calls.
      Announce(label, "driver", calls);
      EFI_STATUS status = EFI_SUCCESS;
      for (size_t i = 0; i < calls; ++i) {
        rig.Restore(e.Image);
        status |= CountedAuthenticatedSetCalls(rig.Rt()->SetVariable, name.data(), &image, attributes, &payload);
      }
      Announce(label, "checked", calls);
      for (size_t i = 0; i < calls; ++i) {
        rig.Restore(e.Image);
        status |= CountedFloorSetCalls(&check, rig.Rt()->SetVariable, name.data(), &global, &value);
      }
      if (status != EFI_SUCCESS) Fail("a counted authenticated write failed");
    }
    rig.Restore(e.Image);
    std::u16string name = u"db";
    EFI_GUID image = kImage, global = kGlobal;
    Bytes data(1024);
    const std::string label = std::string("GetVariable db, authenticated ") + Name(kind);
    const size_t reads = Smoke() ? 1 : 1000;
    Announce(label, "first calls", 1);
    EFI_STATUS status = CountedAuthenticatedGetCalls(rig.Rt()->GetVariable, name.data(), &image, &data, 1) |
                        CountedAuthenticatedGetCalls(rig.Rt()->GetVariable, name.data(), &global, &data, 1);
    Announce(label, "driver", reads);
    status |= CountedAuthenticatedGetCalls(rig.Rt()->GetVariable, name.data(), &image, &data, reads);
    Announce(label, "checked", reads);
    status |= CountedAuthenticatedGetCalls(rig.Rt()->GetVariable, name.data(), &global, &data, reads);
    if (status != EFI_SUCCESS) Fail("a counted read of db failed");
  }
}

}  // namespace bench
