#pragma once

#include <functional>

#include <QJsonObject>

namespace orv {

// The method table's two guards, handed to the method families: each throws its refusal.
struct MethodGuards {
    // The params must carry the current cloud generation.
    std::function<void(const QJsonObject& params)> generation;
    // No cloud setup or sync may be running.
    std::function<void()> idle;

    // Both, in the table's order, before a changing method reads anything else.
    void check(const QJsonObject& params) const {
        generation(params);
        idle();
    }
};

}  // namespace orv
