// The forwarding-variable provider, called through the protocol the driver
// locates.
#include "sim/components/forwarding_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim/flash_fixture.h"
#include "sim/firmware/platform.h"

namespace {

// Exercises a forwarding-variable store through the function pointers of the protocol that
// LocateProtocol returns, and checks the outcome through the provider object behind it. The
// fixture creates a quiet platform first and installs the provider on it afterwards, because the
// protocol is located through that platform. Set and Get wrap the two protocol calls, while tests
// that care about exact pointers or untouched buffers call the interface directly. One test
// without the fixture shows that a bare platform does not offer the protocol.
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class ForwardingProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = std::make_unique<sim::Platform>(simtest::QuietPlatform());
    EFI_STATUS status = EFI_SUCCESS;
    provider = sim::ForwardingProvider::Install(&status);
    ASSERT_NE(provider, nullptr) << status;
    void* interface = nullptr;
    ASSERT_EQ(platform->BootServices()->LocateProtocol(&FORWARDING_VARIABLE_PROTOCOL_GUID, nullptr, &interface),
              EFI_SUCCESS);
    fwd = static_cast<FORWARDING_VARIABLE_PROTOCOL*>(interface);
  }
  // The interface lives in pool memory of the platform, so the provider is released while the
  // platform still exists.
  void TearDown() override {
    provider.reset();
    platform.reset();
  }
  // Empty data is passed as a null pointer with size 0, which the provider takes as a delete. The
  // name is copied because the protocol wants a mutable pointer, and that copy is gone once the
  // call returns.
  EFI_STATUS Set(const std::u16string& name, UINT32 attributes, std::vector<UINT8> data) {
    std::u16string copy = name;
    return fwd->ForwardSetVariable(copy.data(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  // The size of data on entry is the buffer size offered, and afterwards data is resized to
  // whatever size the call left. A 16-byte buffer that receives a 2-byte variable therefore comes
  // back with 2 elements.
  EFI_STATUS Get(const std::u16string& name, std::vector<UINT8>* data, UINT32* attributes = nullptr) {
    std::u16string copy = name;
    UINTN size = data->size();
    const EFI_STATUS status = fwd->ForwardGetVariable(copy.data(), &guid, attributes, &size, data->data());
    data->resize(size);
    return status;
  }

  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::ForwardingProvider> provider;
  FORWARDING_VARIABLE_PROTOCOL* fwd = nullptr;
  EFI_GUID guid = FORWARDED_VENDOR_GUID;
};

TEST_F(ForwardingProviderTest, Install_InterfaceLivesInRuntimePool) {
  EXPECT_EQ(fwd, provider->Interface());
  EXPECT_EQ(platform->MemoryTypeOf(fwd), EfiRuntimeServicesData);
}

// The second Set changes both the length, from 3 bytes to 2, and the attributes. A count of 1
// shows that it replaced the entry instead of adding another.
TEST_F(ForwardingProviderTest, SetThenGet_ReturnsDataAndAttributes_AndReplaceWins) {
  ASSERT_EQ(Set(u"Fwd", NV_BS_RT, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Fwd", EFI_VARIABLE_BOOTSERVICE_ACCESS, {9, 8}), EFI_SUCCESS);
  std::vector<UINT8> data(16);
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"Fwd", &data, &attributes), EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<UINT8>{9, 8}));
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(provider->VariableCount(), 1u);
}

TEST_F(ForwardingProviderTest, Get_BufferTooSmall_ReportsTheSizeAndTouchesNothingElse) {
  ASSERT_EQ(Set(u"Fwd", NV_BS_RT, {1, 2, 3, 4}), EFI_SUCCESS);
  std::vector<UINT8> data(3, 0xEE);
  UINT32 attributes = 0xAAAA;
  // The call bypasses Get, whose resize to the needed 4 bytes would alter the very buffer being
  // checked.
  UINTN size = data.size();
  std::u16string name = u"Fwd";
  EXPECT_EQ(fwd->ForwardGetVariable(name.data(), &guid, &attributes, &size, data.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(data, std::vector<UINT8>(3, 0xEE));
  EXPECT_EQ(attributes, 0xAAAAu);
}

// An empty name is merely not found when read, whereas writing under an empty name is an invalid
// parameter.
TEST_F(ForwardingProviderTest, Get_Absent_IsNotFound) {
  std::vector<UINT8> data(8);
  EXPECT_EQ(Get(u"Nothing", &data), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"", &data), EFI_NOT_FOUND);
}

TEST_F(ForwardingProviderTest, Delete_ByDataSizeZeroOrAttributesZero_RemovesThenIsNotFound) {
  struct Case {
    const char* name;
    UINT32 attributes;
    std::vector<UINT8> data;
  };
  // The second case carries a data byte, so the zero attributes alone must cause the delete.
  const Case cases[] = {{"DataSize 0", NV_BS_RT, {}}, {"Attributes 0", 0, {7}}};
  for (const Case& c : cases) {
    ASSERT_EQ(Set(u"Fwd", NV_BS_RT, {1}), EFI_SUCCESS);
    EXPECT_EQ(Set(u"Fwd", c.attributes, c.data), EFI_SUCCESS) << c.name;
    EXPECT_EQ(provider->Find(u"Fwd", guid), nullptr) << c.name;
    EXPECT_EQ(Set(u"Fwd", c.attributes, c.data), EFI_NOT_FOUND) << c.name;
  }
}

TEST_F(ForwardingProviderTest, NullArguments_AreInvalidParameter) {
  std::u16string name = u"Fwd";
  std::u16string empty = u"";
  UINT8 byte = 1;
  UINTN size = 1;
  EXPECT_EQ(fwd->ForwardSetVariable(nullptr, &guid, NV_BS_RT, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fwd->ForwardSetVariable(empty.data(), &guid, NV_BS_RT, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fwd->ForwardSetVariable(name.data(), nullptr, NV_BS_RT, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fwd->ForwardSetVariable(name.data(), &guid, NV_BS_RT, 1, nullptr), EFI_INVALID_PARAMETER);
  // With a one-byte variable stored and size 1 sufficient for it, only the null argument can make
  // each read below fail.
  ASSERT_EQ(Set(u"Fwd", NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(fwd->ForwardGetVariable(nullptr, &guid, nullptr, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fwd->ForwardGetVariable(name.data(), nullptr, nullptr, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fwd->ForwardGetVariable(name.data(), &guid, nullptr, nullptr, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fwd->ForwardGetVariable(name.data(), &guid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(provider->Find(u"Fwd", guid)->Data, std::vector<UINT8>{1});
}

TEST_F(ForwardingProviderTest, Calls_AreRecordedWithTheirArgumentsAsReceived) {
  std::u16string name = u"Fwd";
  UINT8 data[2] = {5, 6};
  ASSERT_EQ(fwd->ForwardSetVariable(name.data(), &guid, EFI_VARIABLE_RUNTIME_ACCESS, 2, data), EFI_SUCCESS);
  UINT32 attributes = 0;
  UINTN size = 1;
  UINT8 out[1];
  EXPECT_EQ(fwd->ForwardGetVariable(name.data(), &guid, &attributes, &size, out), EFI_BUFFER_TOO_SMALL);

  ASSERT_EQ(provider->Calls().size(), 2u);
  const sim::ForwardingCall& set = provider->Calls()[0];
  EXPECT_TRUE(set.IsSet);
  // Pointers are compared by address here, while Name and SetData further down are compared by
  // content, as copies the record holds.
  EXPECT_EQ(set.VariableName, name.data());
  EXPECT_EQ(set.VendorGuid, &guid);
  EXPECT_EQ(set.Attributes, EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(set.DataSize, 2u);
  EXPECT_EQ(set.Data, data);
  EXPECT_EQ(set.Name, u"Fwd");
  EXPECT_EQ(set.SetData, (std::vector<UINT8>{5, 6}));
  const sim::ForwardingCall& get = provider->Calls()[1];
  EXPECT_FALSE(get.IsSet);
  EXPECT_EQ(get.AttributesPointer, &attributes);
  EXPECT_EQ(get.DataSizePointer, &size);
  EXPECT_EQ(get.DataSize, 1u);  // as it was on entry
  EXPECT_EQ(get.Data, out);
  EXPECT_EQ(get.Status, EFI_BUFFER_TOO_SMALL);
}

TEST_F(ForwardingProviderTest, AnswerWith_ReturnsTheStatusAndLeavesStoreAndOutputsAlone) {
  provider->Put(u"Fwd", guid, NV_BS_RT, {1});
  provider->AnswerWith(EFI_DEVICE_ERROR);
  std::vector<UINT8> data(4, 0xEE);
  EXPECT_EQ(Get(u"Fwd", &data), EFI_DEVICE_ERROR);
  EXPECT_EQ(data, std::vector<UINT8>(4, 0xEE));
  EXPECT_EQ(Set(u"Fwd", 0, {}), EFI_DEVICE_ERROR);
  EXPECT_NE(provider->Find(u"Fwd", guid), nullptr);
  provider->AnswerNormally();
  // This delete can only succeed if the one refused above really left the variable in the store.
  EXPECT_EQ(Set(u"Fwd", 0, {}), EFI_SUCCESS);
}

TEST(ForwardingProviderAbsent, ProtocolIsNotInstalled) {
  sim::Platform platform(simtest::QuietPlatform());
  void* interface = nullptr;
  EXPECT_EQ(platform.BootServices()->LocateProtocol(&FORWARDING_VARIABLE_PROTOCOL_GUID, nullptr, &interface),
            EFI_NOT_FOUND);
}

}  // namespace
