#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Buffer.h"
#include "TagMessage.h"

// One message of the back-end link: a two-digit id and named tags. The tags are kept twice,
// by name for lookups (the first added wins among equal names) and in the order added, which
// is the order they travel in.
class Message {
public:
    Message() = default;
    virtual ~Message() = default;

    void addTag(const std::string &name, const Buffer &data);
    void addTag(const std::string &name, std::string text);
    // Enters the tag object itself: changes made later through the pointer are seen here.
    void addTag(std::pair<std::string, TagMessagePtr> tag);

    std::multimap<std::string, TagMessagePtr> &getTags() { return tags_; }
    const std::multimap<std::string, TagMessagePtr> &getTags() const { return tags_; }
    std::list<TagMessagePtr> &getTagList() { return tagList_; }
    const std::list<TagMessagePtr> &getTagList() const { return tagList_; }
    int getMessageId() const { return messageId_; }
    void setMessageId(int id) { messageId_ = id; }

    // The id as "%02d", the tags by name, then "<E>".
    std::string toString() const;

private:
    int messageId_ = 0;
    std::multimap<std::string, TagMessagePtr> tags_;
    std::list<TagMessagePtr> tagList_;
};

using MessagePtr = std::shared_ptr<Message>;
