#pragma once

#include <memory>
#include <string>

#include "Buffer.h"
#include "JavaApplet.h"

// The health-card application: one operation per card command. Every byte taken from an int
// argument is its low 8 bits. Commands throw PcscException when the exchange fails (also when
// the card object is gone), SmartCardException when the card answers anything but 90 00, and
// std::invalid_argument, before anything is sent, for data that do not fit the command.
class HcJavaApplet : public JavaApplet {
public:
    explicit HcJavaApplet(std::shared_ptr<PcscJavaCard> card);
    ~HcJavaApplet() override = default;

    Buffer ReadRecord(int p1, int le, int p2, int d);
    Buffer ReadElement(int p2, int le, int unused, int d);
    void WriteRecord(int p1, const Buffer data, int p2, int d);
    Buffer ReadEncRecord(int p1, const Buffer data, int le, int p2);
    Buffer ReadEncElement(int p2, const Buffer data, int le, int unused);
    void WriteEncRecord(int p1, const Buffer data, int p2);
    void WriteEncElement(int p2, const Buffer data, int unused);
    Buffer GetChallage();
    Buffer AuthBySam(const Buffer data);
    Buffer AuthByDC(const Buffer data);
    Buffer AuthStep1ByHPC(const Buffer data);
    void AuthStep2ByHPC(const Buffer data);
    void VerifyPin(const std::string pin);
    void ModifyPin(const std::string pin);
    void DisablePin();

private:
    // Sends the command and returns the response data without the status word.
    Buffer Send(const Buffer &command, bool secret = false);
};
