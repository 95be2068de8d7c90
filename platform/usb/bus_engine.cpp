// The bus: transfers wait on their pipes and move packet by packet at frame boundaries of the
// virtual clock, within the bulk budget of each (micro)frame and the period of interrupt
// endpoints. Control requests take one frame each, in order. Faults scripted for an endpoint
// change what the device answers. Ended transfers complete at DISPATCH_LEVEL from the bus event.
#include "usb/usb_port.h"

namespace sim::usb {

namespace {
// A direct pointer wins over an MDL. Null means that the request has neither or that the mapping
// failed; callers refuse it when the length is above zero.
UCHAR* SystemBuffer(PVOID buffer, PMDL mdl) {
    if (buffer) return static_cast<UCHAR*>(buffer);
    if (mdl) return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return nullptr;
}
}  // namespace

// Collects the pipes of the selected configuration; the default pipe is not among them, and an
// unconfigured device gives an empty list. The pointers are borrowed from the configuration, so
// they must be gathered afresh after it may have changed.
void Port::OpenPipes(std::vector<UsbPipe*>& out) const {
    out.clear();
    if (!config_) return;
    for (auto& [n, ifc] : config_->interfaces)
        for (auto& p : ifc->pipes) out.push_back(p.get());
}

// Picks the faults that apply to a new transfer and uses up their counts. A negative endpoint or
// request matches all, and the request is compared on endpoint 0 alone. With a count of 2 a fault
// serves two transfers and is then erased; a count of zero or less is not used up.
std::vector<Fault> Port::MatchFaults(uint8_t endpoint, int request) {
    std::vector<Fault> hit;
    for (auto it = faults.begin(); it != faults.end();) {
        const bool match = (it->endpoint < 0 || it->endpoint == endpoint) &&
                           (it->request < 0 || endpoint != 0 || it->request == request);
        if (!match) {
            ++it;
            continue;
        }
        // Copied before the count goes down, so the last use still carries a count of 1.
        // MovePacket relies on that, as it skips a short-packet fault whose count is 0.
        hit.push_back(*it);
        if (it->count > 0 && --it->count == 0) {
            it = faults.erase(it);
        } else {
            ++it;
        }
    }
    return hit;
}

NTSTATUS Port::ControlRequest(PIRP irp, PURB urb, const SetupPacket& setup, ULONG flags, PVOID buffer, PMDL mdl,
                              ULONG* lengthField) {
    auto t = std::make_unique<UsbTransfer>();
    t->irp = irp;
    t->urb = urb;
    t->pipe = &defaultPipe_;
    t->control = true;
    t->setup = setup;
    t->in = setup.In();
    t->shortOk = true;
    t->lengthField = lengthField;
    t->length = lengthField ? *lengthField : 0;
    t->buffer = SystemBuffer(buffer, mdl);
    // A request without a data stage needs no buffer, so null is refused just for a length above
    // zero. The unique_ptr frees the transfer on this path, as it is not in transfers_ yet.
    if (t->length > 0 && !t->buffer) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // For data going out, wLength is taken from the buffer's length, cut to what 16 bits hold.
    if (!t->in) t->setup.wLength = uint16_t(std::min<ULONG>(t->length, 0xFFFF));
    (void)flags;
    // Counts control requests that arrive while an earlier one is still waiting.
    if (!defaultPipe_.queue.empty()) ++overlaps;
    // transfers_ owns the transfer until Retire erases it; the pipe's queue and the tick lists
    // hold bare pointers.
    transfers_.push_back(std::move(t));
    return Queue(transfers_.back().get());
}

NTSTATUS Port::DataTransfer(PIRP irp, PURB urb) {
    auto& r = urb->UrbBulkOrInterruptTransfer;
    UsbPipe* pipe = FindPipe(r.PipeHandle);
    if (!pipe) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    if (r.TransferBufferLength > pipe->maxTransfer)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // A halted pipe refuses new transfers at once with zero bytes moved. EndTransfer sets the flag
    // and a pipe reset in AbortPipe clears it.
    if (pipe->halted) {
        r.TransferBufferLength = 0;
        return CompleteNow(irp, urb, USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL);
    }
    auto t = std::make_unique<UsbTransfer>();
    t->irp = irp;
    t->urb = urb;
    t->pipe = pipe;
    t->in = pipe->In();
    t->shortOk = (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    // Points into the caller's URB: Retire writes the bytes moved through it, over the requested
    // length that is saved in the next line.
    t->lengthField = &r.TransferBufferLength;
    t->length = r.TransferBufferLength;
    t->buffer = SystemBuffer(r.TransferBuffer, r.TransferBufferMDL);
    if (t->length > 0 && !t->buffer) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    transfers_.push_back(std::move(t));
    return Queue(transfers_.back().get());
}

NTSTATUS Port::Queue(UsbTransfer* t) {
    t->sequence = nextSequence_++;
    t->submitted = Now();
    // Faults are bound at submission: one scripted later does not touch a transfer that is already
    // queued. Data transfers pass -1, as they have no request code.
    t->faults = MatchFaults(t->pipe->address, t->control ? t->setup.bRequest : -1);
    bool delays = false;
    for (auto& f : t->faults) delays = delays || f.kind == FaultKind::NakForever || f.kind == FaultKind::LateCompletion;

    // A request is answered within the call when none waits ahead of it, which keeps the order,
    // and when no fault asks for a delay. If the device answers NAK, the result stays pending and
    // the request joins the queue below.
    if (t->control && completionMode == CompletionMode::Synchronous && defaultPipe_.queue.empty() && !delays) {
        RunControl(t);
        if (t->result != USBD_STATUS_PENDING) {
            // Retire destroys the transfer, and the IRP may be gone once it is completed, so the
            // pointer and then the status are saved in time.
            PIRP irp = t->irp;
            Retire(t, t->result);
            const NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
    }
    t->urb->UrbHeader.Status = USBD_STATUS_PENDING;
    t->pipe->queue.push_back(t);
    // A new transfer wakes a parked pipe, so the device is asked again.
    t->pipe->parked = false;
    PIRP irp = t->irp;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelTransfer);
    // The IRP may have been cancelled before it had a cancel routine, and then no one would call
    // it. Whoever takes the routine back out gets to complete the IRP: a non-null result gives
    // that right to this code, null leaves it to CancelTransfer. STATUS_PENDING is returned either
    // way, because the IRP is already marked pending.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        Retire(t, USBD_STATUS_CANCELED);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    ScheduleTick();
    return STATUS_PENDING;
}

// Lets parked pipes ask the device again. During a tick nothing is scheduled here, because Tick
// does so at its end.
void Port::Kick() {
    if (config_)
        for (auto& [n, ifc] : config_->interfaces)
            for (auto& p : ifc->pipes) p->parked = false;
    kicked_ = true;
    if (!ticking_) ScheduleTick();
}

// Sets one event for the earliest moment at which some pipe can make progress. With no such pipe
// there is no event, so an idle bus does not keep the clock busy. During a tick it does nothing,
// as the queues are still changing.
void Port::ScheduleTick() {
    if (!connected_ || ticking_) return;
    const Speed speed = model_->speed();
    const VTime unit = FrameLength(speed);
    const VTime now = Now();
    VTime next = -1;
    auto consider = [&](VTime at) { next = next < 0 ? at : std::min(next, at); };
    const VTime boundary = NextFrameStart(now, speed);
    if (!defaultPipe_.queue.empty()) {
        UsbTransfer* head = defaultPipe_.queue.front();
        bool blocked = head->cancelOwned;
        // A request that is to be NAKed forever would cause a tick in each frame for nothing. It
        // holds the default pipe until it is cancelled or failed.
        for (auto& f : head->faults) blocked = blocked || f.kind == FaultKind::NakForever;
        if (!blocked) consider(boundary);
    }
    OpenPipes(schedulePipes_);
    for (UsbPipe* p : schedulePipes_) {
        // A halted pipe holds its queue until it is reset or aborted.
        if (p->queue.empty() || p->parked || p->halted || p->queue.front()->cancelOwned) continue;
        if (p->type == UsbdPipeTypeInterrupt) {
            const VTime period = VTime(InterruptPeriod(speed, p->interval)) * unit;
            // Gives the next multiple of the period strictly after now: with a period of 8, both
            // 16 and 17 lead to 24. Tick tests for the same multiples.
            consider((now / period + 1) * period);
        } else {
            consider(boundary);
        }
    }
    if (next < 0) return;
    // An event that is due no later serves this need too; a later one is replaced.
    if (tickEvent_ != 0 && tickAt_ <= next) return;
    if (tickEvent_ != 0) CancelEvent(tickEvent_);
    tickAt_ = next;
    tickEvent_ = ScheduleEvent(next, [this] { Tick(); });
}

// Runs a whole control request in one go. A result left at USBD_STATUS_PENDING means NAK, and the
// caller keeps the transfer queued. The first fault in the list that decides an outcome wins.
void Port::RunControl(UsbTransfer* t) {
    for (auto& f : t->faults) {
        switch (f.kind) {
        case FaultKind::Stall: t->result = USBD_STATUS_STALL_PID; return;
        case FaultKind::XactError: t->result = USBD_STATUS_XACT_ERROR; return;
        case FaultKind::Babble: t->result = USBD_STATUS_BABBLE_DETECTED; return;
        case FaultKind::DeviceGone: t->result = USBD_STATUS_DEVICE_GONE; return;
        case FaultKind::NakForever: return;
        case FaultKind::DisconnectMidTransfer: disconnectAfterTick_ = true; t->result = USBD_STATUS_DEV_NOT_RESPONDING; return;
        default: break;
        }
    }
    std::vector<uint8_t> out;
    if (!t->in && t->length) out.assign(t->buffer, t->buffer + t->length);
    ControlReply reply = model_->HandleControl(t->setup, out);
    if (reply.outcome == ControlReply::Outcome::Nak) return;
    if (reply.outcome == ControlReply::Outcome::Stall) {
        t->result = USBD_STATUS_STALL_PID;
        return;
    }
    if (t->in) {
        // The smallest of the three limits counts: a reply of 18 bytes to a buffer of 64 with a
        // wLength of 8 moves 8. A short-packet fault can lower it further.
        size_t n = std::min<size_t>({reply.data.size(), t->length, t->setup.wLength});
        for (auto& f : t->faults)
            if (f.kind == FaultKind::ShortPacket) n = std::min<size_t>(n, f.bytes);
        if (n) std::memcpy(t->buffer, reply.data.data(), n);
        t->moved = ULONG(n);
        if (KeepingPayloads()) t->data.assign(reply.data.begin(), reply.data.begin() + n);
    } else {
        t->moved = t->length;
        if (KeepingPayloads()) t->data = std::move(out);
    }
    t->result = USBD_STATUS_SUCCESS;
}

// Moves at most one packet. Done means that t->result is set, Nak that the device had nothing, and
// Progress that more is to follow. The budget goes down when a packet passes, so neither a NAK nor
// a fault that ends the transfer first costs any.
Port::Step Port::MovePacket(UsbTransfer* t, unsigned* packets) {
    UsbPipe* pipe = t->pipe;
    for (auto& f : t->faults) {
        switch (f.kind) {
        case FaultKind::Stall: t->result = USBD_STATUS_STALL_PID; return Step::Done;
        case FaultKind::Babble: t->result = USBD_STATUS_BABBLE_DETECTED; return Step::Done;
        case FaultKind::DeviceGone: t->result = USBD_STATUS_DEVICE_GONE; return Step::Done;
        case FaultKind::NakForever: pipe->parked = true; return Step::Nak;
        case FaultKind::XactError:
            // The fault waits until enough bytes have moved: with a threshold of 1024 and 512-byte
            // packets, two packets pass and the third call fails.
            if (t->moved >= f.bytes) {
                t->result = USBD_STATUS_XACT_ERROR;
                return Step::Done;
            }
            break;
        case FaultKind::DisconnectMidTransfer:
            if (t->moved >= f.bytes) {
                // The unplugging is just noted, because Tick is still walking the pipes; it
                // disconnects after the finished transfers have completed.
                disconnectAfterTick_ = true;
                t->result = USBD_STATUS_DEV_NOT_RESPONDING;
                return Step::Done;
            }
            break;
        default: break;
        }
    }
    const uint16_t mps = pipe->maxPacket;
    if (t->in) {
        std::vector<uint8_t>& packet = packet_;
        if (!model_->NextInPacket(pipe->address, mps, packet)) {
            pipe->parked = true;
            return Step::Nak;
        }
        --*packets;
        for (auto& f : t->faults) {
            // The count belongs to the transfer's own copy of the fault, so clearing it leaves the
            // script alone. A packet already no longer than the fault's size is left as it is, and
            // the fault waits for a later one.
            if (f.kind == FaultKind::ShortPacket && f.bytes < packet.size() && f.count != 0) {
                packet.resize(f.bytes);
                f.count = 0;   // one short packet per matched transfer
            }
        }
        // No more than the remaining room is copied, so the buffer cannot overflow. A 512-byte
        // packet with room for 100 moves 100 and ends as an overrun.
        const ULONG room = t->length - t->moved;
        const ULONG n = ULONG(std::min<size_t>(packet.size(), room));
        if (n) std::memcpy(t->buffer + t->moved, packet.data(), n);
        t->moved += n;
        if (KeepingPayloads()) t->data.insert(t->data.end(), packet.begin(), packet.begin() + n);
        if (packet.size() > room) {
            t->result = USBD_STATUS_DATA_OVERRUN;
            return Step::Done;
        }
        // A packet below the maximum size, an empty one included, ends the transfer. With a length
        // of 1024, packets of 512 and 100 leave 612 bytes: success if short transfers are allowed,
        // else an underrun.
        if (packet.size() < mps) {
            t->result = (t->moved < t->length && !t->shortOk) ? USBD_STATUS_DATA_UNDERRUN : USBD_STATUS_SUCCESS;
            return Step::Done;
        }
        // A buffer filled exactly ends the transfer at once, without waiting for an empty packet.
        if (t->moved == t->length) {
            t->result = USBD_STATUS_SUCCESS;
            return Step::Done;
        }
        return Step::Progress;
    }
    // A transfer of length zero sends one empty packet and is then done. None is added after a
    // length that is a multiple of the packet size.
    const ULONG n = std::min<ULONG>(mps, t->length - t->moved);
    --*packets;
    model_->OnOutPacket(pipe->address, t->buffer + t->moved, n);
    if (KeepingPayloads()) t->data.insert(t->data.end(), t->buffer + t->moved, t->buffer + t->moved + n);
    t->moved += n;
    if (t->moved == t->length) {
        t->result = USBD_STATUS_SUCCESS;
        return Step::Done;
    }
    return Step::Progress;
}

void Port::EndTransfer(UsbTransfer* t, USBD_STATUS status, std::vector<UsbTransfer*>& done) {
    t->result = status;
    // Errors the endpoint reported halt the host side of a non-default pipe.
    if (USBD_HALTED(status) && status != USBD_STATUS_DEVICE_GONE && t->pipe != &defaultPipe_) t->pipe->halted = true;
    // Taken off the queue before completion, so the next transfer on the pipe can move within the
    // same frame.
    Detach(t);
    for (auto& f : t->faults) {
        if (f.kind != FaultKind::LateCompletion) continue;
        // During the delay the transfer stays in transfers_, where it can still be cancelled and
        // destroyed. The event therefore looks the pointer up before using it.
        ScheduleEvent(Now() + f.delay, [this, t] {
            for (auto& owned : transfers_)
                if (owned.get() == t) {
                    CompleteTransfer(t);
                    return;
                }
        });
        return;
    }
    done.push_back(t);
}

void Port::Tick() {
    // The event has fired, so its handle is dropped first; otherwise ScheduleTick would take it
    // for one still to come.
    tickEvent_ = 0;
    tickAt_ = -1;
    if (!connected_) return;
    // While this is set, ScheduleTick returns at once, so calls made from within the walk cannot
    // set an event on half-changed queues.
    ticking_ = true;
    kicked_ = false;
    const Speed speed = model_->speed();
    const VTime unit = FrameLength(speed);
    const VTime now = Now();
    std::vector<UsbTransfer*>& done = tickDone_;
    done.clear();

    // One control request per frame on the default pipe.
    if (!defaultPipe_.queue.empty() && !defaultPipe_.queue.front()->cancelOwned) {
        UsbTransfer* t = defaultPipe_.queue.front();
        RunControl(t);
        // A request still pending stays at the head and is tried again in the next frame.
        if (t->result != USBD_STATUS_PENDING) EndTransfer(t, t->result, done);
    }

    std::vector<UsbPipe*>& pipes = tickPipes_;
    OpenPipes(pipes);
    // Interrupt endpoints: one packet when their period comes round.
    for (UsbPipe* p : pipes) {
        if (p->type != UsbdPipeTypeInterrupt || p->queue.empty() || p->halted || p->queue.front()->cancelOwned)
            continue;
        const VTime period = VTime(InterruptPeriod(speed, p->interval)) * unit;
        // Ticks also come for other pipes, so the endpoint's own period has to be checked.
        if (now % period != 0) continue;
        unsigned one = 1;
        UsbTransfer* t = p->queue.front();
        if (MovePacket(t, &one) == Step::Done) EndTransfer(t, t->result, done);
    }

    // Bulk endpoints share the frame's packet budget in turn.
    std::vector<UsbPipe*>& bulk = tickBulk_;
    bulk.clear();
    for (UsbPipe* p : pipes)
        if (p->type == UsbdPipeTypeBulk) bulk.push_back(p);
    unsigned budget = BulkPacketsPerFrame(speed);
    if (!bulk.empty()) {
        size_t idle = 0;
        // The modulo is needed because the number of bulk pipes may have changed since the last
        // tick.
        size_t i = roundRobin_ % bulk.size();
        // Ends when the budget is spent or a full round of pipes had nothing to move. With two
        // busy pipes and a budget of 5, the first moves three packets and the second two, and the
        // next tick starts with the second.
        while (budget > 0 && idle < bulk.size()) {
            UsbPipe* p = bulk[i];
            i = (i + 1) % bulk.size();
            if (p->queue.empty() || p->parked || p->halted || p->queue.front()->cancelOwned) {
                ++idle;
                continue;
            }
            UsbTransfer* t = p->queue.front();
            const Step step = MovePacket(t, &budget);
            if (step == Step::Done) EndTransfer(t, t->result, done);
            idle = step == Step::Nak ? idle + 1 : 0;
        }
        roundRobin_ = i;
    }

    // Cleared before the completions, so that a transfer submitted from a completion routine can
    // schedule its tick.
    ticking_ = false;
    const bool disconnect = disconnectAfterTick_;
    disconnectAfterTick_ = false;
    // Completion routines may submit again and tick this port: complete from a copy.
    std::vector<UsbTransfer*> finished;
    finished.swap(done);
    for (UsbTransfer* t : finished) CompleteTransfer(t);
    // The storage still holds pointers to transfers that are gone; the next tick clears the list
    // before using it.
    if (done.empty()) done.swap(finished);   // keep the storage for the next tick
    if (disconnect) {
        Disconnect();
        return;
    }
    ScheduleTick();
}

// Does nothing if the transfer is not queued. Retire depends on this, since EndTransfer has
// detached its transfers already.
void Port::Detach(UsbTransfer* t) {
    auto& q = t->pipe->queue;
    for (auto it = q.begin(); it != q.end(); ++it)
        if (*it == t) {
            q.erase(it);
            return;
        }
}

// Writes the outcome to the URB and the IRP, logs it and destroys the transfer, but leaves
// completing the IRP to the caller. Callers must save the IRP pointer first, must hold the right
// to complete it, and must not touch the transfer afterwards.
void Port::Retire(UsbTransfer* t, USBD_STATUS status) {
    Detach(t);
    // A cancelled transfer reports the bytes it had moved so far.
    if (t->lengthField) *t->lengthField = t->moved;
    t->urb->UrbHeader.Status = status;
    t->irp->IoStatus.Status = NtStatusFromUsbd(status);
    t->irp->IoStatus.Information = 0;
    RequestRecord r;
    r.sequence = t->sequence;
    r.submitted = t->submitted;
    r.completed = Now();
    r.endpoint = t->pipe->address;
    r.control = t->control;
    r.setup = t->setup;
    r.length = t->moved;
    r.data = std::move(t->data);
    r.status = status;
    log.push_back(std::move(r));
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it)
        if (it->get() == t) {
            transfers_.erase(it);
            return;
        }
}

void Port::CompleteTransfer(UsbTransfer* t) {
    PIRP irp = t->irp;
    // The exchange decides between completion and cancellation: only the side that takes the
    // routine out may complete the IRP, so it is not completed twice.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        t->cancelOwned = true;   // the cancel routine is on its way and completes it
        return;
    }
    Retire(t, t->result);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void Port::CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    // The routine is entered with the cancel spin lock held, which must be released before the IRP
    // is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = PortOf(device);
    if (!port) return;
    for (auto& owned : port->transfers_) {
        if (owned->irp != irp) continue;
        port->Retire(owned.get(), USBD_STATUS_CANCELED);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // The cancelled transfer may have blocked the head of its pipe, so those behind it get a
        // tick.
        port->ScheduleTick();
        return;
    }
}

// Retires the listed transfers and returns their IRPs for the caller to complete. The split
// matters because completion routines may submit again and change transfers_, so none runs until
// the list has been worked through.
std::vector<PIRP> Port::Reclaim(const std::vector<UsbTransfer*>& list, USBD_STATUS status) {
    std::vector<PIRP> irps;
    for (UsbTransfer* t : list) {
        if (IoSetCancelRoutine(t->irp, nullptr) == nullptr) {
            t->cancelOwned = true;   // its cancel routine completes it
            continue;
        }
        irps.push_back(t->irp);
        Retire(t, status);
    }
    return irps;
}

void Port::FailAllTransfers(USBD_STATUS status) {
    std::vector<UsbTransfer*> all;
    // Works on a copy of the pointers, because Retire erases from transfers_.
    for (auto& t : transfers_) all.push_back(t.get());
    for (PIRP irp : Reclaim(all, status)) IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// A reset clears the halt and keeps the queued transfers; an abort cancels them and leaves the
// halt as it is. The pipe request itself finishes last, after the IRPs it cancelled.
NTSTATUS Port::AbortPipe(PIRP irp, PURB urb, bool reset) {
    UsbPipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    if (reset) {
        pipe->halted = false;
        // Clears the halt on the device's side as well, with a standard request to the endpoint.
        // The default pipe is left out, as EndTransfer does not halt it.
        if (pipe->address != 0)
            DeviceRequest({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->address, 0});
        ScheduleTick();   // transfers held behind the halt go on
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    std::vector<UsbTransfer*> mine;
    for (auto& t : transfers_)
        if (t->pipe == pipe) mine.push_back(t.get());
    for (PIRP p : Reclaim(mine, USBD_STATUS_CANCELED)) IoCompleteRequest(p, IO_NO_INCREMENT);
    return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// Sends a request of the port's own, without an IRP or a place in the queue, so it is answered at
// once and takes no frame. It shares the sequence numbers with the transfers. The log is appended
// to on completion, so its order can differ from the order of those numbers.
ControlReply Port::DeviceRequest(const SetupPacket& setup) {
    ControlReply reply = model_->HandleControl(setup, {});
    RequestRecord r;
    r.sequence = nextSequence_++;
    r.submitted = r.completed = Now();
    r.control = true;
    r.setup = setup;
    if (setup.In()) {
        r.length = ULONG(reply.data.size());
        if (KeepingPayloads()) r.data = reply.data;
    }
    // Any outcome but Ack is logged as a stall, a NAK included; the caller sees the difference in
    // the returned reply.
    r.status = reply.outcome == ControlReply::Outcome::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    log.push_back(std::move(r));
    return reply;
}

}  // namespace sim::usb
