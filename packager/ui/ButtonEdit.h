#pragma once
// An edit box with a browse button beside it. The text is the whole value (a full path);
// textChanged fires exactly when the text changes: typed, chosen in the dialog or assigned.
#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

namespace velmora::ui {

class ButtonEdit : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged USER true)
    Q_PROPERTY(QString placeholderText READ placeholderText WRITE setPlaceholderText)
    Q_PROPERTY(QString initialDir READ initialDir WRITE setInitialDir)

public:
    explicit ButtonEdit(QWidget* parent = nullptr);

    QString text() const;
    // Assigning the text the edit already holds changes nothing and emits nothing.
    void setText(const QString& text);

    QString placeholderText() const;
    void setPlaceholderText(const QString& text);

    // Where the dialog starts when the field gives no usable directory.
    QString initialDir() const { return initialDir_; }
    void setInitialDir(const QString& dir) { initialDir_ = dir; }

    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* button() const { return button_; }

public slots:
    // Opens the dialog; a confirmed choice becomes the text.
    void browse();

signals:
    void textChanged(const QString& text);

protected:
    // The dialog itself; returns the chosen path, empty when cancelled.
    virtual QString runDialog() = 0;

private:
    QLineEdit* edit_;
    QToolButton* button_;
    QString initialDir_;
};

} // namespace velmora::ui
