/*
 * Tests readAudioProperty against the speakers fixture. It returns the property's value with the
 * type of the given default, for an object identifier read from the system object and a string
 * read from the device. It throws a dataReadError capture error when the size query fails, when
 * the data read fails, when the object does not exist, or when the stored value is of another type
 * than the default.
 */
#include <gtest/gtest.h>

#include "SpeakersFixture.h"
#include "SystemAudioPrompt.h"
#include "platform/Platform.h"
#include "platform/sim/SimMachine.h"

using namespace audrel::platform;
using audrel::permissions::CoreAudioTapCaptureError;
using audrel::permissions::readAudioProperty;

namespace {

class ReadAudioPropertyTest : public SpeakersFixture {
protected:
    // Passes only if the read throws CoreAudioTapCaptureError with dataReadError; a normal return
    // is recorded as a failure, and any other exception type escapes to the test.
    template <class T>
    void expectDataReadError(const hal::PropertyAddress& address, T defaultValue, hal::ObjectID object) {
        try {
            (void)readAudioProperty<T>(hardware(), address, std::move(defaultValue), object);
            ADD_FAILURE() << "no error";
        } catch (const CoreAudioTapCaptureError& error) {
            EXPECT_EQ(error.value(), CoreAudioTapCaptureError::Case::dataReadError);
        }
    }
};

TEST_F(ReadAudioPropertyTest, ReadsObjectIdentifiersAndStrings) {
    EXPECT_EQ(readAudioProperty<hal::ObjectID>(hardware(), {hal::selector::defaultSystemOutputDevice}, 0u,
                                               hal::kSystemObject),
              speakers);
    EXPECT_EQ(readAudioProperty<std::string>(hardware(), {hal::selector::deviceUID}, std::string("default"), speakers),
              "speakers-uid");
}

TEST_F(ReadAudioPropertyTest, AFailedSizeQueryOrDataReadIsADataReadError) {
    for (auto step : {sim::PropertyStep::sizeQuery, sim::PropertyStep::dataRead}) {
        // Each pass makes the UID property fail at one step only, so both the size query and the
        // data read are shown to map to the same error.
        m->failProperty(speakers, hal::selector::deviceUID, hal::status::unspecified, step, 1);
        expectDataReadError<std::string>({hal::selector::deviceUID}, "", speakers);
    }
    // The fixture never creates object 999, so reading from it must fail the same way.
    expectDataReadError<hal::ObjectID>({hal::selector::deviceUID}, 0u, 999);  // no such object
}

TEST_F(ReadAudioPropertyTest, AValueOfAnotherTypeThanTheDefaultIsADataReadError) {
    // The UID holds a string, so asking for it as an ObjectID with a numeric default fails instead
    // of converting.
    expectDataReadError<hal::ObjectID>({hal::selector::deviceUID}, 0u, speakers);
}

}  // namespace
