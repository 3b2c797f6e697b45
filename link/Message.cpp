/*
 * Both name-and-data forms of addTag wrap the data in a new TagMessage and end in the pair
 * overload, which stores the one object in both containers. toString walks the multimap, so it
 * writes the tags sorted by name, not in the order added.
 */
#include "Message.h"

#include <cstdio>

void Message::addTag(const std::string &name, const Buffer &data) {
    auto tag = std::make_shared<TagMessage>();
    tag->setTag(name);
    tag->setData(data);
    addTag(std::make_pair(name, tag));
}

void Message::addTag(const std::string &name, std::string text) {
    addTag(name, Buffer(text.begin(), text.end()));
}

void Message::addTag(std::pair<std::string, TagMessagePtr> tag) {
    tagList_.push_back(tag.second);
    // A multimap inserts equal keys after the existing ones, so the first added stays first.
    tags_.insert(std::move(tag));
}

std::string Message::toString() const {
    char id[16];
    std::snprintf(id, sizeof id, "%02d", messageId_);
    std::string out = id;
    for (const auto &entry : tags_) {
        out += entry.second->toString();
    }
    out += "<E>";
    return out;
}
