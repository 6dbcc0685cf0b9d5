/*
 * A splash window paints itself, lays out its child widgets by hand and drives the preparation of
 * the web content. Control runs from the first show event through a delay timer to the entrance
 * animation, the spinner and the call into the web content manager. That manager's callbacks then
 * feed the status line and the progress bar until one of two ending handlers stops the spinner and
 * arms the timer that calls `completionHandler`. The optional inputs and the handler are public
 * fields read late, so the owner has to set the inputs before the start delay runs out.
 */
#include "LaunchViewController.h"

#include <charconv>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QTimer>
#include <QUrl>
#include <QVariantAnimation>

#include "FileLogger.h"
#include "SettingsManager.h"
#include "WebContentManager.h"

namespace {

// The shortest decimal text of a number that reads back as the same double, with ".0" for a
// whole number ("40.0", "12.5").
std::string shortestDecimal(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // The 'e' keeps an exponent form such as "1e+20" as it is, and the 'n' does the same for "inf"
    // and "nan"; only plain digits get the ".0". So 40 becomes "40.0", while 0.07 * 100 shows its
    // rounding as "7.000000000000001".
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

QLabel* makeLabel(QWidget* parent, const QString& text, int points, bool bold, double alpha)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // 36 drawing points become 27 font points, which are 36 pixels at 96 dpi.
    font.setPointSizeF(points * 0.75);  // the drawing's points are pixels at 96 dpi
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("color: rgba(255,255,255,%1); background: transparent;").arg(alpha));
    return label;
}

// The bar holds whole numbers only, so a fraction from 0 to 1 is spread over 1000 steps, a
// resolution of 0.1 %. Writing and reading the value both have to use this constant.
constexpr int kProgressSteps = 1000;

}  // namespace

// The logo, drawn scaled about its centre so that the entrance can grow it from half size.
class LaunchViewController::LogoView : public QWidget {
public:
    LogoView(QWidget* parent, QIcon icon) : QWidget(parent), icon_(std::move(icon))
    {
        setAccessibleDescription("App Icon");
    }
    double scale() const { return scale_; }
    void setScale(double s) { scale_ = s; update(); }
    double opacity() const { return opacity_; }
    void setOpacity(double o) { opacity_ = o; update(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(opacity_);
        // Moving the origin to the centre, scaling, and moving it back keeps the centre fixed;
        // scaling alone would grow the logo out of the top left corner.
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(scale_, scale_);
        p.translate(-width() / 2.0, -height() / 2.0);
        // A soft shadow below the picture.
        p.setPen(Qt::NoPen);
        // Six faint layers, each one pixel larger on every side than the last, add up to a soft
        // edge. In the 120-pixel view they grow from 92 to 102 pixels square around a point 5
        // pixels below the centre, so more of the shadow shows under the 100-pixel picture than
        // above it.
        for (int i = 0; i < 6; ++i) {
            p.setBrush(QColor(0, 0, 0, 12));
            p.drawRoundedRect(QRectF(14 - i, 19 - i, width() - 28 + 2 * i, height() - 28 + 2 * i), 24, 24);
        }
        const QRectF box(10, 10, width() - 20, height() - 20);
        if (!icon_.isNull()) {
            icon_.paint(&p, box.toRect());
            return;
        }
        // No icon: a filled rounded square standing in for an application symbol.
        p.setBrush(QColor(255, 255, 255, 230));
        p.drawRoundedRect(box, 22, 22);
        p.setBrush(QColor(255, 184, 61));
        // In the 120-pixel view this leaves a 40-pixel square in the middle of the 100-pixel one.
        p.drawRoundedRect(box.adjusted(30, 30, -30, -30), 8, 8);
    }

private:
    QIcon icon_;
    double scale_ = 1;
    double opacity_ = 1;
};

// The indeterminate spinner, hidden while stopped.
class LaunchViewController::Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent)
    {
        animation_.setStartValue(0.0);
        animation_.setEndValue(360.0);
        animation_.setDuration(1000);
        // -1 repeats the turn until stop() is called.
        animation_.setLoopCount(-1);
        QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
        // An explicit hide also keeps the spinner hidden when its parent window is shown; only
        // start() brings it up.
        hide();
    }
    void start() { show(); animation_.start(); }
    void stop() { animation_.stop(); hide(); }
    bool isAnimating() const { return animation_.state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(animation_.currentValue().toDouble());
        // Twelve spokes 30 degrees apart close the circle. Their alpha climbs clockwise from 40 to
        // 238, within the 255 limit, so the clockwise turn shows a bright head with a fading tail.
        // A spoke ends 14 pixels out plus 1.5 for its round cap, which just fits the 16-pixel
        // radius of the 32-pixel view.
        for (int i = 0; i < 12; ++i) {
            p.setPen(QPen(QColor(255, 255, 255, 40 + i * 18), 3, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -8), QPointF(0, -14));
            p.rotate(30);
        }
    }

private:
    QVariantAnimation animation_;
};

LaunchViewController::LaunchViewController(Services services)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), services_(std::move(services))
{
    // Lets the corners outside the rounded background stay see-through, as paintEvent() fills
    // nothing there.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(kWidth, kHeight);
    setWindowTitle("Orrin");
    setupUI();
    LogInfo("✅ LaunchViewController 已加载", LogTag::app);
}

LaunchViewController::~LaunchViewController() { LogInfo("🗑️ LaunchViewController 已释放", LogTag::app); }

void LaunchViewController::setupUI()
{
    // Read once, so the application icon has to be set before this window is constructed.
    const QIcon icon = QApplication::windowIcon();
    fallbackLogo_ = icon.isNull();
    logoImageView_ = new LogoView(this, icon);
    titleLabel_ = makeLabel(this, "Orrin", 36, true, 1.0);
    subtitleLabel_ = makeLabel(this, "远程设备控制", 14, false, 0.8);
    loadingIndicator_ = new Spinner(this);
    progressBar_ = new QProgressBar(this);
    progressBar_->setRange(0, kProgressSteps);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(8);
    statusLabel_ = makeLabel(this, "正在启动...", 12, false, 0.9);
    // updateStatusText() casts the label's effect to this type without a check, so the label must
    // keep an opacity effect for as long as the window lives.
    statusLabel_->setGraphicsEffect(new QGraphicsOpacityEffect(statusLabel_));
    const std::string version = services_.appVersion.empty() ? std::string("1.0.0") : services_.appVersion;
    versionLabel_ = makeLabel(this, QString::fromStdString("版本 " + version), 10, false, 0.5);
    // Comes last because the layout measures the labels' size hints and the bar's fixed height.
    layoutViews();
}

// Every view centred horizontally; the logo 60 points above the centre, each view below the one
// above it at a fixed gap, the version 20 points from the bottom.
void LaunchViewController::layoutViews()
{
    constexpr int cx = kWidth / 2;
    const auto place = [](QWidget* view, int width, int height, int top) {
        view->setGeometry(cx - width / 2, top, width, height);
    };
    // The order of the calls matters, since each one reads the geometry of the view placed before
    // it. QRect's bottom() is top + height - 1, hence the + 1: the logo covers rows 80 to 199, and
    // the title starts at 199 + 1 + 20 = 220.
    place(logoImageView_, 120, 120, kHeight / 2 - 60 - 60);
    place(titleLabel_, 400, titleLabel_->sizeHint().height(), logoImageView_->geometry().bottom() + 1 + 20);
    place(subtitleLabel_, 400, subtitleLabel_->sizeHint().height(), titleLabel_->geometry().bottom() + 1 + 8);
    place(loadingIndicator_, 32, 32, subtitleLabel_->geometry().bottom() + 1 + 40);
    place(progressBar_, 300, progressBar_->height(), loadingIndicator_->geometry().bottom() + 1 + 20);
    place(statusLabel_, 400, statusLabel_->sizeHint().height(), progressBar_->geometry().bottom() + 1 + 12);
    const int versionHeight = versionLabel_->sizeHint().height();
    place(versionLabel_, 400, versionHeight, kHeight - 20 - versionHeight);
}

void LaunchViewController::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
    gradient.setColorAt(0, QColor::fromRgbF(1.0, 250 / 255.0, 242 / 255.0));
    gradient.setColorAt(1, QColor::fromRgbF(1.0, 184 / 255.0, 61 / 255.0));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    p.fillPath(path, gradient);
}

void LaunchViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A window hidden and shown again gets another show event; the flag keeps the preparation from
    // being started twice.
    if (appeared_) {
        return;
    }
    appeared_ = true;
    LogInfo("✅ LaunchViewController 已显示", LogTag::app);
    // With `this` as the context, the timer's call is dropped if the window is destroyed during
    // the delay.
    QTimer::singleShot(services_.startDelay, this, [this] {
        LogInfo("🎬 开始加载动画", LogTag::app);
        startEntranceAnimation();
        // Started ahead of the preparation, whose ending handlers stop it; in the reverse order,
        // an ending reported during the call would leave the spinner running.
        loadingIndicator_->start();
        startWebPackagePreparation();
    });
}

void LaunchViewController::startEntranceAnimation()
{
    logoImageView_->setScale(0.5);
    logoImageView_->setOpacity(0);
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(800);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The easing is already in the value, so scale and opacity follow the same curve: at 0.5 the
    // logo has three quarters of its size and half its opacity.
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double t = v.toDouble();
        logoImageView_->setScale(0.5 + 0.5 * t);
        logoImageView_->setOpacity(t);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void LaunchViewController::updateStatusText(const QString& text)
{
    auto* effect = static_cast<QGraphicsOpacityEffect*>(statusLabel_->graphicsEffect());
    auto* group = new QSequentialAnimationGroup(this);
    // No start value is set, so the fade begins at whatever opacity the label has at that moment.
    auto* out = new QPropertyAnimation(effect, "opacity");
    out->setDuration(200);
    out->setEndValue(0.0);
    auto* in = new QPropertyAnimation(effect, "opacity");
    in->setDuration(200);
    in->setEndValue(1.0);
    group->addAnimation(out);
    group->addAnimation(in);
    // Kept apart from the label, which takes the new text only after the 200 ms fade-out, so that
    // statusText() gives the new text at once.
    pendingStatus_ = text;
    connect(out, &QPropertyAnimation::finished, statusLabel_, [this, text] { statusLabel_->setText(text); });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void LaunchViewController::setProgressAnimated(double value)
{
    // Two animations on the same property would pull the bar to different targets. The pointer is
    // a QPointer because a finished animation deletes itself, and then it reads as null here.
    if (progressAnimation_) {
        progressAnimation_->stop();
    }
    auto* animation = new QPropertyAnimation(progressBar_, "value", this);
    progressAnimation_ = animation;
    animation->setDuration(300);
    // Adding 0.5 before the cut to int rounds to the nearest step: 0.1237 gives 124.2 and so 124.
    // Without a start value, the bar moves on from where it stands.
    animation->setEndValue(static_cast<int>(value * kProgressSteps + 0.5));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void LaunchViewController::startWebPackagePreparation()
{
    // The callbacks may outlive the window, so they hold a pointer that turns null with it. The
    // completion and failure callbacks still write their log line then.
    QPointer<LaunchViewController> weak(this);
    DownloadCompletion completion;
    completion.onProgress = [weak](const DownloadProgress& progress) {
        if (!weak) {
            return;
        }
        LogInfo("总进度: " + shortestDecimal(progress.overallProgress * 100) + "%", LogTag::app);
        LogInfo("当前步骤: " + rawValue(progress.currentStep), LogTag::app);
        LogInfo("状态: " + progress.statusMessage, LogTag::app);
        weak->updateStatusText(QString::fromStdString(progress.statusMessage));
        weak->setProgressAnimated(progress.overallProgress);
    };
    completion.onStepChanged = [](DownloadStep step) {
        LogInfo("步骤变更: " + rawValue(step) + " [" + std::to_string(stepNumber(step)) + "/5]", LogTag::app);
    };
    completion.onCompleted = [weak](const std::string& path) {
        LogInfo("✅ 完成！文件位置: " + QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString(),
                LogTag::app);
        if (weak) {
            weak->handlePreparationCompleted();
        }
    };
    completion.onFailed = [weak](const WebContentError& error) {
        LogError("❌ 失败: " + error.description, LogTag::app);
        if (weak) {
            weak->handlePreparationFailed(error);
        }
    };
    services_.webContent()->prepareWebContent(urlString, webVersion, std::move(completion));
}

void LaunchViewController::handlePreparationCompleted()
{
    LogInfo("✅ 加载完成", LogTag::app);
    updateStatusText("启动完成 ✓");
    loadingIndicator_->stop();
    // The version stored is the one the manager reports as active after the preparation, not the
    // one that was asked for, and it is stored before the owner's handler runs.
    services_.settings->setValue(services_.webContent()->activeWebVersion(), SettingsKey::webVersion);
    QTimer::singleShot(services_.endDelay, this, [this] {
        // Looked up when the timer fires, so a handler set or replaced during the delay still
        // counts.
        if (completionHandler) {
            completionHandler();
        }
    });
}

void LaunchViewController::handlePreparationFailed(const WebContentError& error)
{
    loadingIndicator_->stop();
    // Stopped before the reset, as a running animation would overwrite the 0 at its next step.
    if (progressAnimation_) {
        progressAnimation_->stop();
    }
    progressBar_->setValue(0);
    updateStatusText(QString::fromStdString("Web 资源下载失败：" + error.description));
    // The same ending as after a success, except that no version is stored; the handler takes no
    // argument that would tell the two apart.
    QTimer::singleShot(services_.endDelay, this, [this] {
        if (completionHandler) {
            completionHandler();
        }
    });
}

// The pending text is empty until the first status update; up to then the label's initial text is
// the answer.
QString LaunchViewController::statusText() const { return pendingStatus_.isEmpty() ? statusLabel_->text() : pendingStatus_; }
QString LaunchViewController::versionText() const { return versionLabel_->text(); }
// While an animation runs this is the position shown, not the target: 426 steps read as 0.426.
double LaunchViewController::progressValue() const { return progressBar_->value() / double(kProgressSteps); }
// False during the start delay too, as the spinner has not been started yet.
bool LaunchViewController::isLoading() const { return loadingIndicator_->isAnimating(); }
