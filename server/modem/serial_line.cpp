// The serial line to the modem.
#include <QSerialPort>

#include "server.h"
#include "service_error.h"

namespace kestrins {

void KestrinServer::OpenSerialPort() {
    // The port object is made on the first open and reused by later ones; as a child of the server
    // it is deleted with it.
    if (!m_serial) m_serial = new QSerialPort(this);
    // A leading slash marks a complete device path. Otherwise the setting is a port number counted
    // from 1, while ttyS counts from 0: "3" opens /dev/ttyS2.
    const QString name = ComPortSetting.startsWith(QLatin1Char('/'))
                             ? ComPortSetting
                             : QStringLiteral("/dev/ttyS%1").arg(ComPortSetting.toInt() - 1);
    m_serial->setPortName(name);
    m_serial->setBaudRate(QSerialPort::Baud9600);
    m_serial->setDataBits(QSerialPort::Data8);
    m_serial->setParity(QSerialPort::NoParity);
    m_serial->setStopBits(QSerialPort::OneStop);
    if (!m_serial->open(QIODevice::ReadWrite))
        throw ServiceError(
            8002,
            QStringLiteral("Invalid port number: %1 (%2)").arg(name, m_serial->errorString()));
}

void KestrinServer::CloseSerialPort() {
    if (m_serial && m_serial->isOpen()) m_serial->close();
}

}  // namespace kestrins
