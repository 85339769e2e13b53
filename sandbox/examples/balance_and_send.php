<?php
// Balance, a wrapped send and the balance again, through PHP's SoapClient.
// usage: TROVIK_PASSWORD=... php balance_and_send.php WSDL-URL USER RECIPIENT
[, $wsdl, $user, $recipient] = $argv;
$password = getenv('TROVIK_PASSWORD');
$gateway = new SoapClient($wsdl, ['cache_wsdl' => WSDL_CACHE_NONE]);
echo $gateway->QueryBalance2($user, $password), "\n";
$answer = $gateway->SendSimpleSMS2(['User' => $user, 'Password' => $password,
                                    'Recipient' => $recipient, 'SMSText' => 'Hallo aus PHP']);
echo $answer->SendSimpleSMS2Result, "\n";
echo $gateway->QueryBalance2($user, $password), "\n";
