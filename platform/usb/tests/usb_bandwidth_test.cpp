// Modelled bus time: long bulk transfers reach the bus capacity (19 x 64 bytes per 1 ms frame
// at full speed, 13 x 512 bytes per 125 us microframe at high speed) within 1 %, and interrupt
// endpoints are served at their bInterval.
#include "usb_fixture.h"

#include "usb/bus_timing.h"

namespace {

using namespace usbtest;

// Configures the handset with no transfer-size limit on the diagnostic pipes.
Configured ConfigureUnlimited(const HandsetOptions& o) {
    Configured c;
    c.handset = MakeHandset(o);
    c.pdo = Plug(c.handset);
    c.selection = BuildSelection(*c.handset);
    // The diagnostic interface has two endpoints (NumberOfPipes is the stack's to fill).
    auto* diag = c.selection.Interface(Handset::kDiag);
    for (ULONG k = 0; k < 2; ++k) diag->Pipes[k].MaximumTransferSize = 0xFFFFFFFF;
    EXPECT_EQ(SubmitUrb(c.pdo, c.selection.urb()), STATUS_SUCCESS);
    return c;
}

double Throughput(Speed speed, bool in) {
    double rate = 0;
    ExpectOk(RunMachine([&] {
        HandsetOptions o;
        o.speed = speed;
        Configured c = ConfigureUnlimited(o);
        const uint16_t mps = MaxBulkPacket(speed);
        // A whole second's capacity at full speed, a tenth of a second at high speed.
        const ULONG length = ULONG(speed == Speed::Full ? BulkCapacity(speed) : BulkCapacity(speed) / 10);
        if (in) {
            c.handset->SetInSource(Handset::kDiagIn, [mps](uint16_t, std::vector<uint8_t>& p) {
                p.assign(mps, 0xA5);
                return true;
            });
        }
        std::vector<uint8_t> buffer(length, 0x3C);
        auto u = BulkUrb(c.Pipe(Handset::kDiag, in ? Handset::kDiagIn : Handset::kDiagOut), buffer.data(), length,
                         in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT);
        Sleep(1);   // start on a quiet bus
        const sim::VTime start = sim::Now();
        EXPECT_EQ(SubmitUrb(c.pdo, &u), STATUS_SUCCESS);
        const sim::VTime elapsed = sim::Now() - start;
        EXPECT_EQ(u.TransferBufferLength, length);
        if (!in) {
            EXPECT_EQ(c.handset->OutData(Handset::kDiagOut).size(), length);
        }
        rate = double(length) * 1e7 / double(elapsed);
        c.handset->ClearIn(Handset::kDiagIn);
        Unplug(c.pdo);
    }));
    return rate;
}

TEST(UsbBandwidth, LongBulkTransfersReachTheModelledCapacity) {
    for (Speed speed : {Speed::Full, Speed::High}) {
        for (bool in : {true, false}) {
            const double capacity = double(BulkCapacity(speed));
            const double rate = Throughput(speed, in);
            EXPECT_NEAR(rate / capacity, 1.0, 0.01)
                << (speed == Speed::Full ? "full" : "high") << " speed " << (in ? "IN" : "OUT") << ": " << rate
                << " bytes/s against " << capacity;
        }
    }
}

TEST(UsbBandwidth, TwoBulkPipesShareOneFramesBudget) {
    ExpectOk(RunMachine([] {
        Configured c = ConfigureUnlimited({});
        const ULONG length = 64 * 19 * 100;   // 100 frames' worth each
        std::vector<uint8_t> a(length), b(length);
        auto ua = BulkUrb(c.Pipe(Handset::kDiag, Handset::kDiagOut), a.data(), length, 0);
        auto ub = BulkUrb(c.Pipe(Handset::kVendor, Handset::kVendorOut), b.data(), 4096, 0);
        Sleep(1);
        const sim::VTime start = sim::Now();
        Request ra, rb;
        Send(c.pdo, ra, IOCTL_INTERNAL_USB_SUBMIT_URB, &ua);
        Send(c.pdo, rb, IOCTL_INTERNAL_USB_SUBMIT_URB, &ub);
        EXPECT_EQ(Wait(rb), STATUS_SUCCESS);
        EXPECT_EQ(Wait(ra), STATUS_SUCCESS);
        const double frames = double(sim::Now() - start) / double(kFullSpeedFrame);
        // 1900 + 64 packets of 19 a frame: a little over 103 frames.
        EXPECT_NEAR(frames, (length + 4096) / 64.0 / 19.0, 1.5);
        Unplug(c.pdo);
    }));
}

TEST(UsbBandwidth, InterruptEndpointsAreServedAtTheirInterval) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        // Three notifications waiting: one per 16 ms service period of the endpoint.
        for (int i = 0; i < 3; ++i) c.handset->QueueIn(Handset::kModemNotify, {0xA1, 0x20, 0, 0, 0, 0, 0, 0});
        std::vector<sim::VTime> times;
        for (int i = 0; i < 3; ++i) {
            uint8_t b[16];
            auto u = BulkUrb(c.Pipe(Handset::kModemComm, Handset::kModemNotify), b, 16,
                             USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
            EXPECT_EQ(SubmitUrb(c.pdo, &u), STATUS_SUCCESS);
            EXPECT_EQ(u.TransferBufferLength, 8u);
            times.push_back(sim::Now());
        }
        for (sim::VTime t : times) EXPECT_EQ(t % (16 * kFullSpeedFrame), 0) << t;
        EXPECT_EQ(times[1] - times[0], 16 * kFullSpeedFrame);
        EXPECT_EQ(times[2] - times[1], 16 * kFullSpeedFrame);
        Unplug(c.pdo);
    }));
}

TEST(UsbBandwidth, InterruptPeriodsAreThoseTheHostSchedules) {
    struct Case {
        Speed speed;
        uint8_t bInterval;
        unsigned period;
    } cases[] = {
        {Speed::Full, 0, 1},   {Speed::Full, 1, 1},   {Speed::Full, 3, 2},    {Speed::Full, 10, 8},
        {Speed::Full, 32, 32}, {Speed::Full, 255, 32}, {Speed::High, 1, 1},   {Speed::High, 4, 8},
        {Speed::High, 16, 32768},
    };
    for (const auto& k : cases)
        EXPECT_EQ(InterruptPeriod(k.speed, k.bInterval), k.period)
            << (k.speed == Speed::Full ? "full" : "high") << " speed, bInterval " << unsigned(k.bInterval);
}

}  // namespace
