#pragma once

#include <memory>
#include <string>

#include "PcscCard.h"

class PcscManager;

// One reader of a manager. It refers to its manager only weakly: the manager owns its readers.
class PcscReader : public std::enable_shared_from_this<PcscReader> {
public:
    PcscReader(std::shared_ptr<PcscManager> manager, const std::string &name);
    virtual ~PcscReader() = default;

    // Throws PcscException when PC/SC refuses the connection, or when the manager (and with it
    // the context) is already gone.
    PcscCardPtr Connect();

    const std::string &GetName() const;

private:
    std::weak_ptr<PcscManager> manager_;
    std::string name_;
};
