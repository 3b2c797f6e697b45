#pragma once

#include <map>
#include <memory>
#include <string>

#include "Buffer.h"

// One named tag of a back-end message: binary data and optional text key/value pairs.
class TagMessage {
public:
    TagMessage() = default;
    virtual ~TagMessage() = default;

    std::string &getTag() { return tag_; }
    const std::string &getTag() const { return tag_; }
    void setTag(const std::string &tag) { tag_ = tag; }
    // The only way to add or change pairs.
    std::map<std::string, std::string> &getValues() { return values_; }
    const std::map<std::string, std::string> &getValues() const { return values_; }
    Buffer &getData() { return data_; }
    const Buffer &getData() const { return data_; }
    void setData(const Buffer &data) { data_ = data; }

    // "<name=length,key=value...>" then the data as text when it is all printable ASCII,
    // otherwise "...".
    std::string toString() const;

private:
    std::string tag_;
    std::map<std::string, std::string> values_;
    Buffer data_;
};

using TagMessagePtr = std::shared_ptr<TagMessage>;
