#pragma once

#include <QComboBox>

namespace orv {

// The cloud page's customer box: each entry a customer's name with its id as data. The wheel
// turns it only while its list is open, so scrolling the page never changes the customer.
class CustomerComboBox : public QComboBox {
    Q_OBJECT

public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

}  // namespace orv
