// Reassembly of notifications from interrupt packets. A notification begins with a packet of
// at least its 8-byte header, sent to the interface (bmRequestType bit 7 and recipient 1).
// One that does not fit in that packet begins with a full packet and goes on in continuation
// packets until its length, a short packet or a zero-length packet. Nothing is ever stored
// past ReassemblyBuffer: a longer notification is read to its end and dropped.
#include "classes/cdc/notify/notify_engine.h"

#include "classes/cdc/cdc_waiters.h"

namespace {

constexpr UCHAR kDirectionIn = 0x80;
constexpr UCHAR kRecipientMask = 0x1F;
constexpr UCHAR kRecipientInterface = 1;

USHORT WordAt(const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }

// The notification as far as it arrived: its wLength becomes the data bytes received.
void Dispatch(PVESKCDC_FUNCTION Function) {
    PUCHAR n = Function->ReassemblyBuffer;
    ULONG length = Function->ReceivedLength < Function->ExpectedLength ? Function->ReceivedLength
                                                                         : Function->ExpectedLength;
    const ULONG data = length - VESKCDC_NOTIFICATION_HEADER_SIZE;
    n[6] = (UCHAR)data;
    n[7] = (UCHAR)(data >> 8);
    Function->ReassemblyState = VESKCDC_REASSEMBLY_IDLE;
    VESKCDC_DispatchNotification(Function, n, length);
}

void FirstPacket(PVESKCDC_FUNCTION Function, const UCHAR* Packet, ULONG Length, ULONG PacketSize) {
    if (Length < VESKCDC_NOTIFICATION_HEADER_SIZE) return;
    if ((Packet[0] & kDirectionIn) == 0 || (Packet[0] & kRecipientMask) != kRecipientInterface) return;
    const ULONG expected = VESKCDC_NOTIFICATION_HEADER_SIZE + WordAt(Packet + 6);
    // A first packet short of its notification ended the transfer: malformed.
    if (Length < expected && Length < PacketSize) return;
    Function->ReceivedLength = Length;
    Function->ContinuationCount = 0;
    Function->ExpectedLength = expected;
    if (expected > VESKCDC_REASSEMBLY_BUFFER_SIZE) {
        // It cannot be kept whole: its continuations are read and dropped with it.
        if (Length < expected) Function->ReassemblyState = VESKCDC_REASSEMBLY_SKIPPING;
        return;
    }
    // A packet longer than its notification keeps only the notification's bytes.
    RtlCopyMemory(Function->ReassemblyBuffer, Packet, Length < expected ? Length : expected);
    VESKCDC_SelectWaiter(Packet, Function);
    if (Length == expected)
        Dispatch(Function);
    else
        Function->ReassemblyState = VESKCDC_REASSEMBLY_COLLECTING;
}

}  // namespace

void VESKCDC_ProcessNotification(PVESKCDC_FUNCTION Function, const UCHAR* Packet, ULONG Length) {
    if (Function == nullptr || Function->ReassemblyBuffer == nullptr || Function->InterruptPipe == nullptr) return;
    const ULONG packetSize = Function->InterruptPipe->MaximumPacketSize;
    switch (Function->ReassemblyState) {
    case VESKCDC_REASSEMBLY_COLLECTING:
    case VESKCDC_REASSEMBLY_SKIPPING: {
        ++Function->ContinuationCount;
        const BOOLEAN skipping = Function->ReassemblyState == VESKCDC_REASSEMBLY_SKIPPING ? TRUE : FALSE;
        if (Function->ReceivedLength + Length > Function->ExpectedLength) {
            Function->ReassemblyState = VESKCDC_REASSEMBLY_IDLE;
            return;
        }
        if (!skipping && Length != 0) RtlCopyMemory(Function->ReassemblyBuffer + Function->ReceivedLength, Packet, Length);
        Function->ReceivedLength += Length;
        const BOOLEAN ended =
            Function->ReceivedLength == Function->ExpectedLength || Length == 0 || Length < packetSize ? TRUE : FALSE;
        if (!ended) return;
        if (skipping)
            Function->ReassemblyState = VESKCDC_REASSEMBLY_IDLE;
        else
            Dispatch(Function);
        return;
    }
    default:
        Function->ReassemblyState = VESKCDC_REASSEMBLY_IDLE;
        FirstPacket(Function, Packet, Length, packetSize);
        return;
    }
}
