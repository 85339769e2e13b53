# Balance, a wrapped send and the balance again, through Perl's SOAP::Lite. Its WSDL stubs cannot fill
# a record parameter, so the send is an RPC call made by hand with the WSDL's namespace and action.
# usage: TROVIK_PASSWORD=... perl balance_and_send.pl WSDL-URL USER RECIPIENT [SERVICE-NAMESPACE]
use strict;
use warnings;
use SOAP::Lite;

my ($wsdl, $user, $recipient, $namespace) = @ARGV;
my $password = $ENV{TROVIK_PASSWORD};
$namespace //= 'http://gateway.trovik.example/SendSMS';
(my $endpoint = $wsdl) =~ s/\?.*//;

my $gateway = SOAP::Lite->service($wsdl);
print $gateway->QueryBalance2($user, $password), "\n";
my $call = SOAP::Lite->proxy($endpoint)->uri($namespace)->on_action(sub { "$namespace/$_[1]" });
my $answer = $call->call(
    SOAP::Data->name('SendSimpleSMS2')->uri($namespace),
    SOAP::Data->name(parameters => \SOAP::Data->value(
        SOAP::Data->name(User => $user), SOAP::Data->name(Password => $password),
        SOAP::Data->name(Recipient => $recipient), SOAP::Data->name(SMSText => 'Hallo aus Perl'))));
die $answer->faultstring, "\n" if $answer->fault;
print $answer->result->{SendSimpleSMS2Result}, "\n";
print $gateway->QueryBalance2($user, $password), "\n";
