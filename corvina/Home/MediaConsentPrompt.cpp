/*
 * Asks the user whether the cloud phone may use the camera or microphone, and shows a badge while
 * either is capturing. A request is settled by a remembered choice or opens the question; the
 * answer goes to the shared consent object and, if ticked, to the settings. State reports drive
 * both parts: they open the question, withdraw it once the request is over, and update the badge.
 */
#include "MediaConsentPrompt.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "SettingsManager.h"

namespace {

SettingsKey KeyOf(DeviceMediaConsent::Kind kind)
{
    return kind == DeviceMediaConsent::Kind::camera ? SettingsKey::canOpenCamera : SettingsKey::canOpenMicrophone;
}

}  // namespace

MediaConsentPrompt::MediaConsentPrompt(QWidget& picture, std::string deviceID, std::shared_ptr<DeviceMediaConsent> consent,
                                       SettingsManager* settings, std::function<QString(const std::string&)> localized)
    : QFrame(&picture), deviceID_(std::move(deviceID)), consent_(std::move(consent)), settings_(settings),
      localized_(std::move(localized))
{
    setObjectName("cloud-phone-media-consent");
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    question_ = new QLabel(this);
    question_->setWordWrap(true);
    remember_ = new QCheckBox(localized_("记住我的选择"), this);
    allow_ = new QPushButton(localized_("允许"), this);
    allow_->setObjectName("media-consent-allow");
    deny_ = new QPushButton(localized_("拒绝"), this);
    deny_->setObjectName("media-consent-deny");
    auto* row = new QHBoxLayout;
    row->addWidget(deny_);
    row->addWidget(allow_);
    column->addWidget(question_);
    column->addWidget(remember_);
    column->addLayout(row);
    // Answering leaves the keyboard with the device window.
    for (QWidget* control : std::initializer_list<QWidget*>{remember_, allow_, deny_}) control->setFocusPolicy(Qt::NoFocus);
    QObject::connect(allow_, &QPushButton::clicked, this, [this] { answer(true); });
    QObject::connect(deny_, &QPushButton::clicked, this, [this] { answer(false); });
    hide();

    // The badge is a child of the picture, not of this frame, so it can be visible while the
    // question is hidden.
    indicator_ = new QLabel(&picture);
    indicator_->setObjectName("cloud-phone-capture-indicator");
    indicator_->setStyleSheet("QLabel { color: white; background-color: #E53935; border-radius: 4px; padding: 2px 6px; }");
    indicator_->hide();
}

std::optional<bool> MediaConsentPrompt::rememberedChoice(Kind kind) const
{
    if (!settings_) return std::nullopt;
    const auto value = settings_->stringValue(KeyOf(kind));
    if (!value) return std::nullopt;
    // Hand-edited values are tolerated: " ON " is read as "on" and means yes. Text outside the two
    // lists counts as no choice, so the user is asked.
    const QString text = QString::fromStdString(*value).trimmed().toLower();
    if (text == "true" || text == "1" || text == "on") return true;
    if (text == "false" || text == "0" || text == "off") return false;
    return std::nullopt;
}

void MediaConsentPrompt::deviceRequested(Kind kind)
{
    if (const auto choice = rememberedChoice(kind)) {
        // A remembered Deny leaves the ban as it is.
        if (*choice && consent_) consent_->setAllowed(deviceID_, kind, true);
        return;
    }
    pending_ = kind;
    question_->setText(localized_(kind == Kind::camera ? "云手机请求使用摄像头" : "云手机请求使用麦克风"));
    // A tick left over from an earlier question must not make this answer permanent.
    remember_->setChecked(false);
    // The frame has to take its size from the new text before it is centred: 200 wide in a 400
    // wide picture puts it at x = 100.
    adjustSize();
    if (QWidget* picture = parentWidget()) move((picture->width() - width()) / 2, (picture->height() - height()) / 2);
    show();
    raise();
}

void MediaConsentPrompt::answer(bool allowed)
{
    if (!pending_) return;
    const Kind kind = *pending_;
    // Cleared before the consent object is told, so a state report arriving during that call finds
    // no open question.
    pending_.reset();
    hide();
    if (remember_->isChecked() && settings_) settings_->setValue(allowed ? "true" : "false", KeyOf(kind));
    // A refusal makes no call, so the consent object keeps its present state; only a ticked box
    // records it.
    if (allowed && consent_) consent_->setAllowed(deviceID_, kind, true);
}

void MediaConsentPrompt::captureStateChanged(Kind kind, DeviceMediaConsent::State state)
{
    using State = DeviceMediaConsent::State;
    if (state == State::requested) {
        // Repeated reports of the same request leave the open question, and the user's tick,
        // untouched.
        if (pending_ != kind) deviceRequested(kind);
        setCapturing(kind, false);
        return;
    }
    // The request ended without an answer here, so the question closes and nothing is stored.
    if (pending_ == kind) {
        pending_.reset();
        hide();
    }
    setCapturing(kind, state == State::capturing);
}

void MediaConsentPrompt::setCapturing(Kind kind, bool capturing)
{
    (kind == Kind::camera ? capturingCamera_ : capturingMicrophone_) = capturing;
    refreshIndicator();
}

void MediaConsentPrompt::refreshIndicator()
{
    QStringList parts;
    if (capturingCamera_) parts << localized_("摄像头使用中");
    if (capturingMicrophone_) parts << localized_("麦克风使用中");
    indicator_->setVisible(!parts.isEmpty());
    if (parts.isEmpty()) return;
    // Both devices in use share one badge, joined by " · ". The text is set before the size is
    // adjusted so that the badge fits it.
    indicator_->setText(parts.join(" · "));
    indicator_->adjustSize();
    indicator_->move(8, 8);
    indicator_->raise();
}
