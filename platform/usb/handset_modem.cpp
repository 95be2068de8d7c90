// The handset modem's AT command interpreter: command lines in, standard result codes out;
// after a dial the data channel echoes what it receives.
#include <algorithm>
#include <cctype>

#include "usb/cdc.h"
#include "usb/handset.h"

namespace sim::usb {

void Handset::Answer(const std::string& text) { QueueIn(kModemIn, std::vector<uint8_t>(text.begin(), text.end())); }

// Input is a byte stream: a command may span several packets, with commandLine_ holding the part
// received so far until a carriage return.
void Handset::ModemInput(const uint8_t* data, size_t length) {
    if (online_) {
        // Data mode: the far end echoes every packet back as it came.
        QueueInPackets(kModemIn, {std::vector<uint8_t>(data, data + length)});
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = char(data[i]);
        // Echoed before the character is handled, so the echo of the carriage return precedes the
        // command's result.
        if (echo_) Answer(std::string(1, c));
        if (c == '\r') {
            std::string line;
            // The swap leaves commandLine_ empty before the command runs, ready for the next line.
            line.swap(commandLine_);
            if (!line.empty()) RunCommand(line);
        } else if (c == '\b') {
            if (!commandLine_.empty()) commandLine_.pop_back();
        } else if (c != '\n' && commandLine_.size() < 256) {
            commandLine_ += c;
        }
    }
}

void Handset::RunCommand(const std::string& line) {
    // Recorded as received, before upper-casing and before the AT check, so rejected lines are
    // listed too.
    commands_.push_back(line);
    std::string upper = line;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    static const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
    if (upper.rfind("AT", 0) != 0) {
        Answer(error);
        return;
    }
    // "atd123" becomes "D123" here. The empty case is tested first, which keeps the later look at
    // cmd[0] valid.
    const std::string cmd = upper.substr(2);
    if (cmd.empty() || cmd == "Z" || cmd == "&F") {
        Answer(ok);
    } else if (cmd == "I") {
        Answer(std::string("\r\n") + kIdentification + "\r\n" + ok);
    } else if (cmd == "E0" || cmd == "E1") {
        echo_ = cmd == "E1";
        Answer(ok);
    } else if (cmd == "H" || cmd == "H0") {
        SetSerialState(uint16_t(serialState_ & ~USB_CDC_SERIAL_STATE_DCD));
        Answer(ok);
    } else if (cmd[0] == 'D') {
        // The dialled number is ignored and every dial connects. From the next packet on,
        // ModemInput echoes data instead of parsing it.
        online_ = true;
        Answer("\r\nCONNECT\r\n");
        SetSerialState(uint16_t(serialState_ | USB_CDC_SERIAL_STATE_DCD));
    } else {
        Answer(error);
    }
}

void Handset::DropCarrier() {
    // Without a call there is nothing to end, so no result text is sent.
    if (!online_) return;
    online_ = false;
    Answer("\r\nNO CARRIER\r\n");
    SetSerialState(uint16_t(serialState_ & ~USB_CDC_SERIAL_STATE_DCD));
}

}  // namespace sim::usb
