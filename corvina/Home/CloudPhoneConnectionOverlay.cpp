/*
 * Covers its area with a dark backdrop and shows one of three connection states: a spinner alone,
 * a reconnect button with an optional reason, or both together. Each show call raises the overlay,
 * switches the children and the spinner's timer, and ends in the layout step, which reads those
 * states to decide where things go. A resize repeats only the layout. The spinner draws nothing
 * while stopped, so stopping it is enough to make it disappear.
 */
#include "CloudPhoneConnectionOverlay.h"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>

namespace {

constexpr int kIndicatorSide = 36;
constexpr int kButtonWidth = 136;
constexpr int kButtonHeight = 44;

QColor calibrated(double r, double g, double b, double a = 1)
{
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(a));
}

}  // namespace

CloudPhoneLoadingIndicator::CloudPhoneLoadingIndicator(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    timer_.setInterval(80);
    // Twelve steps of 80 ms make one turn in 960 ms.
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
}

void CloudPhoneLoadingIndicator::startAnimation()
{
    // Starting a running QTimer restarts its interval, so repeated calls would hold back the next
    // step; the check keeps the rhythm even.
    if (!timer_.isActive()) timer_.start();
    update();
}

void CloudPhoneLoadingIndicator::stopAnimation()
{
    // step_ is kept, so a later start goes on from the same angle. The update then clears the last
    // drawn frame.
    timer_.stop();
    update();
}

void CloudPhoneLoadingIndicator::paintEvent(QPaintEvent*)
{
    // A stopped spinner is not displayed.
    if (!isAnimating()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double radius = std::min(width(), height()) / 2.0;
    for (int i = 0; i < 12; ++i) {
        QColor spoke(Qt::white);
        // Adding 12 keeps the remainder from going negative. With step_ 3, spoke 2 gives 11 and
        // full opacity, spoke 1 gives 10 and about 0.93, and spoke 3 gives 0 and 0.25: a bright
        // head turning clockwise with a fading tail.
        spoke.setAlphaF(static_cast<float>(0.25 + 0.75 * ((i + 12 - step_) % 12) / 11.0));
        p.setPen(QPen(spoke, radius / 6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        p.rotate(30);
    }
}

CloudPhoneConnectionOverlay::CloudPhoneConnectionOverlay(QWidget* parent)
    : QWidget(parent), indicator_(new CloudPhoneLoadingIndicator(this)), reconnect_(new QPushButton("Reconnect", this)),
      reason_(new QLabel(this))
{
    setObjectName("cloud-phone-connection-overlay");
    setAttribute(Qt::WA_StyledBackground, false);
    // An explicit hide keeps the overlay hidden when its parent is shown, until one of the show
    // calls.
    hide();
    indicator_->setObjectName("cloud-phone-loading-indicator");
    indicator_->setFixedSize(kIndicatorSide, kIndicatorSide);

    reconnect_->setObjectName("cloud-phone-reconnect");
    reconnect_->setFixedSize(kButtonWidth, kButtonHeight);
    reconnect_->setFlat(true);
    reconnect_->setCursor(Qt::PointingHandCursor);
    QFont font = reconnect_->font();
    font.setPixelSize(15);
    font.setWeight(QFont::DemiBold);
    reconnect_->setFont(font);
    const QColor border = calibrated(0.61, 0.46, 0.93);
    const QColor text = calibrated(0.08, 0.08, 0.08);
    reconnect_->setStyleSheet(QString("QPushButton { background-color: #ffffff; color: %1; border: 3px solid %2; "
                                      "border-radius: 8px; }")
                                  .arg(text.name(), border.name()));
    auto* shadow = new QGraphicsDropShadowEffect(reconnect_);
    QColor shadowColour = calibrated(0.22, 0.08, 0.55);
    shadowColour.setAlphaF(0.28f);
    shadow->setColor(shadowColour);
    shadow->setBlurRadius(10);
    // Two points down: the offset (0, -2) of a bottom-left coordinate system.
    shadow->setOffset(0, 2);
    // The button takes ownership of the effect.
    reconnect_->setGraphicsEffect(shadow);
    reconnect_->hide();

    reason_->setObjectName("cloud-phone-connection-reason");
    reason_->setAlignment(Qt::AlignCenter);
    reason_->setStyleSheet("QLabel { color: #ffffff; }");
    reason_->hide();
}

void CloudPhoneConnectionOverlay::showConnecting()
{
    show();
    raise();
    reconnect_->hide();
    reason_->hide();
    indicator_->show();
    indicator_->startAnimation();
    // Last, because the layout depends on the button's visibility and the spinner's state set
    // above.
    place();
}

void CloudPhoneConnectionOverlay::showReconnect(const QString& reason)
{
    show();
    raise();
    indicator_->stopAnimation();
    reconnect_->show();
    reason_->setText(reason);
    // An empty reason also hides the label left from an earlier state.
    reason_->setVisible(!reason.isEmpty());
    place();
}

void CloudPhoneConnectionOverlay::showReconnecting(const QString& reason)
{
    show();
    raise();
    indicator_->show();
    indicator_->startAnimation();
    reconnect_->show();
    reason_->setText(reason);
    reason_->setVisible(!reason.isEmpty());
    place();
}

void CloudPhoneConnectionOverlay::hideAll()
{
    hide();
    reconnect_->hide();
    reason_->hide();
    indicator_->stopAnimation();
}

void CloudPhoneConnectionOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

void CloudPhoneConnectionOverlay::place()
{
    const QPoint centre(width() / 2, height() / 2);
    // With "Reconnect" shown, a turning spinner sits above it instead of under it.
    const bool above = reconnect_->isVisibleTo(this) && indicator_->isAnimating();
    // The lift is 22 + 12 + 18 = 52. In an overlay 400 high the spinner spans 130 to 166 and the
    // button starts at 178, leaving a gap of 12.
    const int lift = above ? kButtonHeight / 2 + 12 + kIndicatorSide / 2 : 0;
    indicator_->move(centre - QPoint(kIndicatorSide / 2, kIndicatorSide / 2 + lift));
    reconnect_->move(centre - QPoint(kButtonWidth / 2, kButtonHeight / 2));
    const int reasonTop = reconnect_->geometry().bottom() + 12;
    // The height follows the current text, so the text must be set before this runs. The width
    // stops at 0 when the overlay is narrower than its two margins of 8.
    reason_->setGeometry(8, reasonTop, std::max(0, width() - 16), reason_->sizeHint().height());
}

void CloudPhoneConnectionOverlay::paintEvent(QPaintEvent*)
{
    // Black under a dim backdrop that stands for the loading picture, stretched to the overlay.
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QLinearGradient backdrop(0, 0, 0, height());
    backdrop.setColorAt(0, QColor(24, 20, 40));
    backdrop.setColorAt(1, QColor(8, 8, 12));
    p.fillRect(rect(), backdrop);
}
