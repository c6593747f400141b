/*
 * Pins what callers can observe of an engine: the default policy, the version texts and digest,
 * which policies New refuses, the action per kind, and the JSON form of the records. Most tests
 * take DefaultPolicy, edit one or two fields, build an engine and compare exact values. The
 * expected strings are spelled out instead of taken from the library's constants, so a changed
 * version, default action or kind order fails here and has to be updated on purpose.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace vemra::scanning {
namespace {

using namespace std::chrono_literals;

// For policies that New must accept. EXPECT_TRUE records a failure but does not stop, so refusals
// are tested on New itself.
Engine mustNew(const Policy& p) {
  auto e = New(p);
  EXPECT_TRUE(e.has_value());
  return *e;
}

TEST(Policy, DefaultPolicyFields) {
  Policy p = DefaultPolicy();
  EXPECT_EQ(p.Version, "local-policy-1.0.1");
  EXPECT_EQ(p.Packs, (std::vector<std::string>{"US", "CA", "EU"}));
  EXPECT_EQ(p.MaxBytes, 1048576);
  EXPECT_EQ(p.Timeout, 5s);
  EXPECT_TRUE(p.Egress.empty());
}

TEST(Versions, DefaultPolicy) {
  Versions v = mustNew(DefaultPolicy()).Versions();
  // The canonical text as versionsOf builds it: version, size, time-out, the packs sorted (CA, EU,
  // US, though the default lists US first), then each kind with its resolved action in kKinds
  // order.
  const std::string text =
      "local-policy-1.0.1:1048576:5s/CA/EU/US/credential:block/private_key:block/email:redact/phone:redact/"
      "payment_card:block/us_ssn:redact/ca_sin:redact/eu_iban:redact/person:redact/address:redact/"
      "sensitive:redact/restricted:block/home_path:redact/ip_address:redact/aba_routing:redact/uk_nino:redact/"
      "uk_nhs:redact/in_aadhaar:redact";
  // Two checks on one value: a change in the canonical text fails both, while a change in
  // Sha256Hex alone fails only the second, which holds the finished digest.
  EXPECT_EQ(v.policy, "local-policy-1.0.1:" + Sha256Hex(text));
  EXPECT_EQ(v.policy, "local-policy-1.0.1:75a6b50f2f4d2d2c16bc885d3f73c05f7f1bb1fe6e411ce0bba818e2c93119c6");
  EXPECT_EQ(v.detector, "local-normalized-1.1.1");
  EXPECT_EQ(v.transform, "text-splice-1.0.0");
  EXPECT_EQ(v.model, "unavailable");
}

// Both policies switch on the same two packs in opposite order. The overrides are then laid on b
// alone, with a's digest as the fixed base.
TEST(Versions, DigestIgnoresPackOrderAndDefaultOverrides) {
  Policy a = DefaultPolicy();
  a.Packs = {"EU", "US"};
  Policy b = DefaultPolicy();
  b.Packs = {"US", "EU"};
  std::string base = mustNew(a).Versions().policy;
  EXPECT_EQ(base, mustNew(b).Versions().policy);
  b.Egress["email"] = "redact";  // equals the default
  EXPECT_EQ(base, mustNew(b).Versions().policy);
  // This turns "email:redact" into "email:warn" in the hashed text, so the digest has to move.
  b.Egress["email"] = "warn";
  EXPECT_NE(base, mustNew(b).Versions().policy);
}

TEST(Versions, ModelFromClassifier) {
  // Only Version is set, which is enough because asking for the version texts runs no scan.
  Classifier c;
  c.Version = [] { return std::string("model-7"); };
  auto e = New(DefaultPolicy(), c);
  // ASSERT rather than EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Versions().model, "model-7");
}

TEST(Versions, DurationText) {
  // The cases sit on the unit borders (999 ns against 1000 ns, 60 s) and on fractions whose
  // trailing zeros must go. For 1250us, 1250000 ns with six fraction digits leaves "25" after the
  // point, hence "1.25ms". At 60s the seconds part is zero but is still written.
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1000ns, "1\xc2\xb5s"},
      {500ms, "500ms"},
      {1250us, "1.25ms"},
      {5s, "5s"},
      {2250ms, "2.25s"},
      {60s, "1m0s"},
      {61s + 1ns, "1m1.000000001s"},
      {90s, "1m30s"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::durationText(c.d), c.want) << c.d.count();
}

TEST(New, Refusals) {
  // Limits are tested from both sides: 8388608 bytes passes and 8388609 fails, 60 s passes and one
  // nanosecond more fails. Every refusal carries the same error, so a refused case should break
  // one rule only; otherwise it would not show which check caught it.
  struct Case {
    const char* why;
    void (*edit)(Policy&);
    bool ok;
  } cases[] = {
      {"default", [](Policy&) {}, true},
      {"largest size", [](Policy& p) { p.MaxBytes = 8388608; }, true},
      {"longest time-out", [](Policy& p) { p.Timeout = 60s; }, true},
      {"shortest time-out", [](Policy& p) { p.Timeout = 1ns; }, true},
      {"one byte", [](Policy& p) { p.MaxBytes = 1; }, true},
      {"version differs", [](Policy& p) { p.Version = "local-policy-1.0.2"; }, false},
      {"version padded", [](Policy& p) { p.Version += " "; }, false},
      {"size above 8 MiB", [](Policy& p) { p.MaxBytes = 8388609; }, false},
      {"size zero", [](Policy& p) { p.MaxBytes = 0; }, false},
      {"size negative", [](Policy& p) { p.MaxBytes = -1; }, false},
      {"time-out zero", [](Policy& p) { p.Timeout = 0ns; }, false},
      {"time-out above 60 s", [](Policy& p) { p.Timeout = 60s + 1ns; }, false},
      {"no packs", [](Policy& p) { p.Packs.clear(); }, false},
      {"lower-case pack", [](Policy& p) { p.Packs = {"us"}; }, false},
      {"unknown pack", [](Policy& p) { p.Packs = {"GB"}; }, false},
      {"pack twice", [](Policy& p) { p.Packs = {"US", "US"}; }, false},
      {"credential redacted", [](Policy& p) { p.Egress["credential"] = "redact"; }, false},
      {"private key redacted", [](Policy& p) { p.Egress["private_key"] = "redact"; }, false},
      {"credential warned", [](Policy& p) { p.Egress["credential"] = "warn"; }, true},
      {"credential allowed", [](Policy& p) { p.Egress["credential"] = "allow"; }, true},
      {"key that is no kind", [](Policy& p) { p.Egress["secret"] = "block"; }, false},
      {"value that is no action", [](Policy& p) { p.Egress["email"] = "drop"; }, false},
      {"kind without detector blocked", [](Policy& p) { p.Egress["person"] = "block"; }, true},
  };
  for (const Case& c : cases) {
    // A fresh default for each case, so that no edit leaks into the next.
    Policy p = DefaultPolicy();
    c.edit(p);
    auto e = New(p);
    EXPECT_EQ(e.has_value(), c.ok) << c.why;
    if (!e) {
      EXPECT_TRUE(e.error().Is(kErrConfigurationUnavailable)) << c.why;
    }
  }
}

TEST(Engine, ActionFor) {
  Policy p = DefaultPolicy();
  // The override must change this kind alone; phone below still shows its default.
  p.Egress["email"] = "warn";
  Engine e = mustNew(p);
  EXPECT_EQ(e.ActionFor("credential"), "block");
  EXPECT_EQ(e.ActionFor("private_key"), "block");
  EXPECT_EQ(e.ActionFor("payment_card"), "block");
  EXPECT_EQ(e.ActionFor("restricted"), "block");
  EXPECT_EQ(e.ActionFor("phone"), "redact");
  EXPECT_EQ(e.ActionFor("email"), "warn");
  EXPECT_EQ(e.ActionFor("no-such-kind"), "redact");
}

TEST(Engine, KeepsItsOwnCopyOfThePolicy) {
  Policy p = DefaultPolicy();
  p.Egress["email"] = "warn";
  Engine e = mustNew(p);
  // Taken before the caller's policy is edited, as the reference for the last check.
  std::string before = e.Versions().policy;
  p.Egress["email"] = "allow";
  p.Egress["phone"] = "allow";
  // With a shared policy this would drop the pack names from the hashed text, so the digest would
  // show it even if the resolved actions did not.
  p.Packs.clear();
  EXPECT_EQ(e.ActionFor("email"), "warn");
  EXPECT_EQ(e.ActionFor("phone"), "redact");
  EXPECT_EQ(e.Versions().policy, before);
}

}  // namespace
}  // namespace vemra::scanning

namespace vemra::scanning {
namespace {

TEST(Records, JsonKeys) {
  // Filled by position, so this also depends on the order of Span's fields: kind, start, end,
  // action.
  Span s{"email", 5, 20, "redact"};
  EXPECT_EQ(json::Write(s), R"({"kind":"email","start":5,"end":20,"action":"redact"})");
  Versions v = New(DefaultPolicy())->Versions();
  // The digest is spliced in from v, since its value is pinned in the Versions tests; here only
  // the key names and their order matter.
  EXPECT_EQ(json::Write(v), R"({"policy":")" + v.policy +
                                R"(","detector":"local-normalized-1.1.1","transform":"text-splice-1.0.0","model":"unavailable"})");
  // A finding names its kind under "type", whereas a span uses "kind".
  EXPECT_EQ(json::Write(Finding{"phone", 2}), R"({"type":"phone","count":2})");
}

}  // namespace
}  // namespace vemra::scanning
