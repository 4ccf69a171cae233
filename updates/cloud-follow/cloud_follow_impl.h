/*
 * Keeps the private state of CloudFollow together: the callables and client it is built with, the
 * target with its binding and deadline, and a separate record of the last accepted target.
 */
#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>
#include <QTimer>

#include "updates/cloud-follow/cloud_follow.h"

namespace orv::updates {

struct CloudFollow::Impl {
    // The four callables are moved in, but client is kept by reference and must outlive this
    // object.
    Impl(Client& client, std::function<QJsonObject()> bindingProvider, std::function<bool()> policy,
         MillisecondClock wallClock, MillisecondClock monotonicClock)
        : client(client),
          bindingProvider(std::move(bindingProvider)),
          policy(std::move(policy)),
          wallClock(std::move(wallClock)),
          monotonicClock(std::move(monotonicClock)) {}

    bool isActive() const;
    bool policyInForce() const;
    // Whether the installed build is one this collector can follow targets for.
    bool supported() const;

    Client& client;
    std::function<QJsonObject()> bindingProvider;
    std::function<bool()> policy;
    MillisecondClock wallClock;
    MillisecondClock monotonicClock;
    QJsonObject target;
    QJsonObject binding;
    // Starts non-empty while target is empty and deadline is zero, so a new object already carries
    // a reason for having no target.
    QString reason = "cloud-target-unavailable";
    qint64 deadline = 0;
    qint64 lastContact = 0;
    QJsonObject lastAcceptedTarget;
    QString lastAcceptedFingerprint;
    quint64 generation = 0;
    QTimer* expiryTimer = nullptr;  // a child of the CloudFollow
};

}  // namespace orv::updates
