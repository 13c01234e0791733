#include "SignatureManager.h"
#include "TestSupport.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testing_support::LogCapture;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Keys and files made once with the openssl command.
class Signatures : public ::testing::Test {
protected:
    static inline QTemporaryDir* s_dir = nullptr;

    static QString file(const QString& name) { return s_dir->filePath(name); }
    static QString text(const QString& name) { return QString::fromLatin1(readFile(file(name))); }

    static QByteArray openssl(const QStringList& arguments, int* exitCode = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        process.waitForFinished(60000);
        if (exitCode)
            *exitCode = process.exitCode();
        return process.readAll();
    }

    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        openssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"), file("key.pem"),
                 QStringLiteral("2048")});
        openssl({QStringLiteral("rsa"), QStringLiteral("-in"), file("key.pem"), QStringLiteral("-pubout"),
                 QStringLiteral("-out"), file("pub.pem")});
        openssl({QStringLiteral("rsa"), QStringLiteral("-in"), file("key.pem"), QStringLiteral("-RSAPublicKey_out"),
                 QStringLiteral("-out"), file("pkcs1-pub.pem")});
        openssl({QStringLiteral("rsa"), QStringLiteral("-in"), file("key.pem"), QStringLiteral("-aes128"),
                 QStringLiteral("-traditional"), QStringLiteral("-passout"), QStringLiteral("pass:secret"),
                 QStringLiteral("-out"), file("encrypted.pem")});
        openssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"), file("other.pem"),
                 QStringLiteral("1024")});
        openssl({QStringLiteral("ecparam"), QStringLiteral("-genkey"), QStringLiteral("-name"),
                 QStringLiteral("prime256v1"), QStringLiteral("-noout"), QStringLiteral("-out"), file("ec.pem")});
        openssl({QStringLiteral("ec"), QStringLiteral("-in"), file("ec.pem"), QStringLiteral("-pubout"),
                 QStringLiteral("-out"), file("ec-pub.pem")});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(text("key.pem").startsWith(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----")));
        ASSERT_TRUE(text("pub.pem").startsWith(QStringLiteral("-----BEGIN PUBLIC KEY-----")));
        ASSERT_TRUE(text("pkcs1-pub.pem").startsWith(QStringLiteral("-----BEGIN RSA PUBLIC KEY-----")));
    }

    const SignatureManager& signatures = SignatureManager::sharedManager();
    const QByteArray data = QByteArray("The quick brown fox\n") + QByteArray(5000, '\0') + "\xff\xfe tail";
};

QByteArray flipped(QByteArray bytes, qsizetype index)
{
    bytes[index] = char(bytes.at(index) ^ 0x01);
    return bytes;
}

} // namespace

TEST_F(Signatures, OursIsByteIdenticalToTheOpensslCommand)
{
    ASSERT_TRUE(writeFile(file("data.bin"), data));
    const QByteArray theirs = openssl(
        {QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-sign"), file("key.pem"), file("data.bin")});
    const QByteArray ours = signatures.generateSignature(text("key.pem"), data);
    EXPECT_EQ(ours.size(), 256);
    EXPECT_EQ(ours.toHex(), theirs.toHex());
}

TEST_F(Signatures, OursVerifiesWithTheOpensslCommandAndTheirsWithUs)
{
    ASSERT_TRUE(writeFile(file("data2.bin"), data));
    ASSERT_TRUE(writeFile(file("ours.sig"), signatures.generateSignature(text("key.pem"), data)));
    int exitCode = -1;
    const QByteArray answer = openssl({QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-verify"),
                                       file("pub.pem"), QStringLiteral("-signature"), file("ours.sig"), file("data2.bin")},
                                      &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(answer.trimmed(), QByteArray("Verified OK"));

    const QByteArray theirs = openssl(
        {QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-sign"), file("key.pem"), file("data2.bin")});
    LogCapture log(2);
    EXPECT_TRUE(signatures.verifySignature(theirs, text("pub.pem"), data));
    EXPECT_TRUE(log.contains(QStringLiteral("Signature verified")));
}

TEST_F(Signatures, GeneratedSignatureIsLoggedInHex)
{
    LogCapture log(2);
    const QByteArray signature = signatures.generateSignature(text("key.pem"), QByteArray("abc"));
    const QByteArray hex = signature.toHex();
    const QString expected = QStringLiteral("Generated signature \"<%1 %2 ")
                                 .arg(QString::fromLatin1(hex.left(8)), QString::fromLatin1(hex.mid(8, 8)));
    ASSERT_EQ(log.messages().size(), 1);
    EXPECT_TRUE(log.messages().first().startsWith(expected)) << log.messages().first().toStdString();
    EXPECT_TRUE(log.messages().first().endsWith(QString::fromLatin1(hex.right(8)) + QStringLiteral(">\"")));
}

TEST_F(Signatures, AlteredDataOrSignatureFailsWithTheErrorLine)
{
    const QByteArray signature = signatures.generateSignature(text("key.pem"), data);
    for (const auto& [sig, bytes] : {std::pair{signature, flipped(data, 20)}, std::pair{flipped(signature, 100), data},
                                     std::pair{signature.left(255), data}}) {
        LogCapture log(0);
        EXPECT_FALSE(signatures.verifySignature(sig, text("pub.pem"), bytes));
        const QStringList lines = log.messages().filter(QStringLiteral("Signature verify failed (error "));
        ASSERT_EQ(lines.size(), 1) << log.lines().join('\n').toStdString();
        EXPECT_TRUE(lines.first().contains(QStringLiteral(", error:"))) << lines.first().toStdString();
        EXPECT_FALSE(lines.first().startsWith(QStringLiteral("Signature verify failed (error 0,")));
    }
}

TEST_F(Signatures, WrongKeyFails)
{
    const QByteArray signature = signatures.generateSignature(text("other.pem"), data);
    EXPECT_EQ(signature.size(), 128);
    EXPECT_FALSE(signatures.verifySignature(signature, text("pub.pem"), data));
}

TEST_F(Signatures, EmptyInputsGiveNothingWithoutALogLine)
{
    LogCapture log;
    EXPECT_TRUE(signatures.generateSignature(QString(), data).isNull());
    EXPECT_TRUE(signatures.generateSignature(text("key.pem"), QByteArray()).isNull());
    const QByteArray signature = signatures.generateSignature(text("key.pem"), data);
    EXPECT_FALSE(signatures.verifySignature(QByteArray(), text("pub.pem"), data));
    EXPECT_FALSE(signatures.verifySignature(signature, QString(), data));
    EXPECT_FALSE(signatures.verifySignature(signature, text("pub.pem"), QByteArray()));
    EXPECT_TRUE(log.messages().filter(QStringLiteral("failed")).isEmpty());
}

TEST_F(Signatures, KeysOfTheWrongFormAreRefused)
{
    const QByteArray signature = signatures.generateSignature(text("key.pem"), data);
    LogCapture log(0);
    // PKCS#1 public keys are not what the public-key reader takes.
    EXPECT_FALSE(signatures.verifySignature(signature, text("pkcs1-pub.pem"), data));
    // A private key where a public one belongs, and the reverse.
    EXPECT_FALSE(signatures.verifySignature(signature, text("key.pem"), data));
    EXPECT_TRUE(signatures.generateSignature(text("pub.pem"), data).isNull());
    // Not RSA.
    EXPECT_TRUE(signatures.generateSignature(text("ec.pem"), data).isNull());
    EXPECT_FALSE(signatures.verifySignature(signature, text("ec-pub.pem"), data));
    // Garbage and text that is not ASCII.
    EXPECT_TRUE(signatures.generateSignature(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"), data).isNull());
    EXPECT_FALSE(signatures.verifySignature(signature, text("pub.pem").replace(u'A', QChar(0xc4)), data));
    EXPECT_GE(log.messages().filter(QStringLiteral("Signature key")).size(), 5);
}

TEST_F(Signatures, EncryptedKeyIsRefusedWithoutAskingForAPassPhrase)
{
    EXPECT_TRUE(signatures.generateSignature(text("encrypted.pem"), data).isNull());
}
