/*
 * Declares the process-wide applet registry, built once by GetInstance, which maps a selected
 * identifier to an applet through its ordered factories.
 */
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "Buffer.h"

class JavaApplet;
class JavaAppletFactory;
class PcscJavaCard;

// The applet registry: turns a selected application identifier into its applet object.
class JavaAppletManager {
public:
    static std::shared_ptr<JavaAppletManager> GetInstance();

    JavaAppletManager();

    void RegisteFactory();
    // An empty identifier matches the first registered factory, because it is a leading part of
    // any identifier.
    std::shared_ptr<JavaApplet> CreateJavaApplet(const Buffer &aid, std::shared_ptr<PcscJavaCard> card);

private:
    std::list<std::shared_ptr<JavaAppletFactory>> factories_;
    std::shared_ptr<JavaAppletFactory> defaultFactory_;

    static std::shared_ptr<JavaAppletManager> instance_;
    static std::once_flag instanceOnce_;
};
